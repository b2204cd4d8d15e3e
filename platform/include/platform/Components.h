// Component Manager subset: opening a default component of a type and subtype, and closing
// any component instance.
#pragma once

#include "platform/MacTypes.h"

using ComponentResult = SInt32;
using ComponentInstance = struct ComponentInstanceRecord*;
using Component = ComponentInstance;

// Every component instance derives from this record; CloseComponent destroys it.
struct ComponentInstanceRecord {
  ComponentInstanceRecord(OSType type, OSType subType) : componentType(type), componentSubType(subType) {}
  virtual ~ComponentInstanceRecord() = default;
  ComponentInstanceRecord(const ComponentInstanceRecord&) = delete;
  ComponentInstanceRecord& operator=(const ComponentInstanceRecord&) = delete;
  OSType componentType;
  OSType componentSubType;
};

constexpr OSType StandardCompressionType = FOUR_CHAR_CODE("scdi");
constexpr OSType StandardCompressionSubTypeSound = FOUR_CHAR_CODE("soun");

// The default component of componentType and componentSubType, or null when there is none.
ComponentInstance OpenDefaultComponent(OSType componentType, OSType componentSubType);
OSErr CloseComponent(ComponentInstance aComponentInstance);
