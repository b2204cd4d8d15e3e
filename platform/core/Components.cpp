// The Component Manager calls on the registered components (ComponentRegistry.h).
#include "platform/Components.h"

#include <array>
#include <cstddef>
#include <mutex>

#include "ComponentRegistry.h"

namespace {

// Enough for every component the platform layer has, with room to spare.
constexpr std::size_t kMaxComponents = 16;

// Guards the table and its count. It is held only while entries are searched, copied or written,
// and never across a component's own functions.
std::mutex gRegistryMutex;
std::array<quorvel::core::ComponentFunctions, kMaxComponents> gComponents{};
std::size_t gComponentCount = 0;

// The component for type and subtype: an exact registration first, then one for any subtype.
bool Find(OSType type, OSType subType, quorvel::core::ComponentFunctions* found) {
  // Copies the entry out under the lock, so a later replacement of that slot cannot change what
  // the caller is using.
  std::lock_guard lock(gRegistryMutex);
  const quorvel::core::ComponentFunctions* wildcard = nullptr;
  for (std::size_t i = 0; i < gComponentCount; ++i) {
    const auto& c = gComponents[i];
    if (c.type != type) continue;
    if (c.subType == subType) {
      *found = c;
      return true;
    }
    // Only remembered, not returned, because an exact registration may still follow further down
    // the table.
    if (c.subType == quorvel::core::kAnyComponentSubType && wildcard == nullptr) wildcard = &c;
  }
  if (wildcard == nullptr) return false;
  *found = *wildcard;
  return true;
}

}  // namespace

namespace quorvel::core {

OSErr RegisterComponent(const ComponentFunctions& component) {
  // All three functions are required because OpenADefaultComponent and CloseComponent call them
  // without a null check.
  if (component.open == nullptr || component.owns == nullptr || component.close == nullptr) return paramErr;
  std::lock_guard lock(gRegistryMutex);
  for (std::size_t i = 0; i < gComponentCount; ++i) {
    if (gComponents[i].type == component.type && gComponents[i].subType == component.subType) {
      gComponents[i] = component;
      return noErr;
    }
  }
  // Checked after the search, so a full table still accepts a replacement.
  if (gComponentCount == kMaxComponents) return memFullErr;
  gComponents[gComponentCount++] = component;
  return noErr;
}

}  // namespace quorvel::core

OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType, ComponentInstance* ci) {
  if (ci == nullptr) return paramErr;
  *ci = nullptr;
  quorvel::core::ComponentFunctions component;
  if (!Find(componentType, componentSubType, &component)) return invalidComponentID;
  // Passes on the subtype asked for, not the registered one, which may be the wildcard.
  return component.open(componentSubType, ci);
}

OSErr CloseComponent(ComponentInstance ci) {
  // Works on a copy so that owns and close run unlocked; std::mutex is not recursive, and a
  // component that called the registry from there would otherwise lock it twice.
  std::array<quorvel::core::ComponentFunctions, kMaxComponents> components;
  std::size_t count = 0;
  {
    std::lock_guard lock(gRegistryMutex);
    components = gComponents;
    count = gComponentCount;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (components[i].owns(ci)) return components[i].close(ci);
  }
  return invalidComponentID;
}

// Drops the error code: any failure gives null.
ComponentInstance OpenDefaultComponent(OSType componentType, OSType componentSubType) {
  ComponentInstance ci = nullptr;
  return OpenADefaultComponent(componentType, componentSubType, &ci) == noErr ? ci : nullptr;
}
