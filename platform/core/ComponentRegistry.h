// The Component Manager's table: each subsystem registers the components it implements (a
// type and subtype with their open, ownership and close functions), and OpenADefaultComponent
// and CloseComponent (platform/StdCompression.h) look them up here. The core knows no
// component itself; the top-level platform library registers them all at start-up
// (quorvel::platform::RegisterComponents), so no subsystem calls into another to open one.
#pragma once

#include "platform/StdCompression.h"

namespace quorvel::core {

// A subtype that matches every subtype of the type: the open function judges it.
constexpr OSType kAnyComponentSubType = 0;

struct ComponentFunctions {
  OSType type = 0;
  OSType subType = kAnyComponentSubType;
  // A new instance in *ci (null on failure); subType is the one asked for.
  OSErr (*open)(OSType subType, ComponentInstance* ci) = nullptr;
  // Whether ci is an open instance of this component.
  bool (*owns)(ComponentInstance ci) = nullptr;
  OSErr (*close)(ComponentInstance ci) = nullptr;
};

// Adds a component, or replaces the one registered for the same type and subtype. An exact
// subtype is found before a registration for any subtype of its type. memFullErr when the
// table is full.
OSErr RegisterComponent(const ComponentFunctions& component);

}  // namespace quorvel::core
