// QT atom containers in a handle. Every walk checks each atom's size against its parent, so
// a damaged container gives invalidAtomContainerErr or "not found", never a read outside it.
#include "platform/AtomContainer.h"

#include <cstring>
#include <vector>

#include "platform/BigEndian.h"
#include "platform/MacMemory.h"

namespace {

constexpr SInt32 kHeaderBytes = 12;  // container header
// Size, type, ID, two reserved-as-zero bytes, a 16-bit child count and four more zero bytes; data
// or the first child follows directly.
constexpr SInt32 kAtomHeaderBytes = 20;
constexpr QTAtomType kRootType = static_cast<QTAtomType>(FOUR_CHAR_CODE("sean"));
// Caps the descent in PathTo, so an atom nested 64 or more levels below the root is reported as
// not found.
constexpr int kMaxDepth = 64;

using quorvel::core::LoadU16;
using quorvel::core::LoadU32;
using quorvel::core::StoreU16;
using quorvel::core::StoreU32;

// One atom's header copied out of the handle. It survives a move of the block, but its offset and
// size go stale once an insertion shifts or enlarges that atom.
struct AtomView {
  SInt32 offset;
  UInt32 size;
  QTAtomType type;
  QTAtomID id;
  UInt16 children;
};

// Read-only walks over the container. The size is taken once at construction, so an instance must
// not be used after the handle is resized.
class Container {
 public:
  explicit Container(QTAtomContainer h) : h_(h), size_(h ? GetHandleSize(h) : 0) {}

  // The root must fill exactly what follows the container header. Together with Read's check
  // against the parent's room, this keeps nested atoms inside the handle. The smallest valid
  // container is 12 + 20 = 32 bytes.
  bool Valid() const {
    if (h_ == nullptr || size_ < kHeaderBytes + kAtomHeaderBytes) return false;
    AtomView root;
    return Read(kHeaderBytes, size_ - kHeaderBytes, &root) && root.type == kRootType &&
           root.size == static_cast<UInt32>(size_ - kHeaderBytes);
  }

  // The atom at offset within a parent region of room bytes.
  bool Read(SInt32 offset, Size room, AtomView* out) const {
    // The whole 20-byte header has to lie in the handle before its fields are loaded; the declared
    // size is judged only afterwards, so out may be filled even when the result is false.
    if (offset < kHeaderBytes || room < kAtomHeaderBytes || offset > size_ - kAtomHeaderBytes) return false;
    const char* p = *h_ + offset;
    out->offset = offset;
    out->size = LoadU32(p);
    out->type = static_cast<QTAtomType>(LoadU32(p + 4));
    out->id = static_cast<QTAtomID>(LoadU32(p + 8));
    out->children = LoadU16(p + 14);
    return out->size >= static_cast<UInt32>(kAtomHeaderBytes) && out->size <= static_cast<UInt64>(room);
  }

  // The children of parent, in order; false when the tree under it is damaged.
  bool Children(const AtomView& parent, std::vector<AtomView>* out) const {
    out->clear();
    SInt32 at = parent.offset + kAtomHeaderBytes;
    const SInt64 end = SInt64(parent.offset) + parent.size;
    for (UInt16 i = 0; i < parent.children; ++i) {
      AtomView child;
      // A child count larger than the parent has room for ends here, because the remaining room
      // drops below a header's size.
      if (!Read(at, static_cast<Size>(end - at), &child)) return false;
      out->push_back(child);
      at += static_cast<SInt32>(child.size);
    }
    return true;
  }

  // The path of atoms from the root to the atom at target.
  bool PathTo(SInt32 target, std::vector<AtomView>* path) const {
    path->clear();
    AtomView atom;
    if (!Read(kHeaderBytes, size_ - kHeaderBytes, &atom)) return false;
    path->push_back(atom);
    std::vector<AtomView> kids;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      if (atom.offset == target) return true;
      if (!Children(atom, &kids)) return false;
      bool found = false;
      for (const AtomView& k : kids) {
        // Siblings lie end to end, so at most one spans the target, and the descent never needs to
        // back up. A target that points into a leaf's data matches no child and fails.
        if (target >= k.offset && SInt64(target) < SInt64(k.offset) + k.size) {
          atom = k;
          path->push_back(k);
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return false;
  }

  // Yields the atom that parentAtom itself names, not the one above it; kParentAtomIsContainer
  // stands for the root at offset 12.
  bool Parent(QTAtom parentAtom, AtomView* out) const {
    if (!Valid()) return false;
    std::vector<AtomView> path;
    if (!PathTo(parentAtom == kParentAtomIsContainer ? kHeaderBytes : parentAtom, &path)) return false;
    *out = path.back();
    return true;
  }

  QTAtomContainer handle() const { return h_; }

 private:
  QTAtomContainer h_;
  Size size_;
};

void WriteAtomHeader(char* p, UInt32 size, QTAtomType type, QTAtomID id, UInt16 children) {
  StoreU32(p, size);
  StoreU32(p + 4, static_cast<UInt32>(type));
  StoreU32(p + 8, static_cast<UInt32>(id));
  StoreU16(p + 12, 0);
  StoreU16(p + 14, children);
  StoreU32(p + 16, 0);
}

}  // namespace

OSErr QTNewAtomContainer(QTAtomContainer* atomData) {
  if (atomData == nullptr) return paramErr;
  *atomData = NewHandleClear(kHeaderBytes + kAtomHeaderBytes);
  if (*atomData == nullptr) return memFullErr;
  WriteAtomHeader(**atomData + kHeaderBytes, kAtomHeaderBytes, kRootType, 1, 0);
  return noErr;
}

OSErr QTDisposeAtomContainer(QTAtomContainer atomData) {
  if (atomData == nullptr) return nilHandleErr;
  DisposeHandle(atomData);
  return noErr;
}

// A childType of 0 counts children of every type. A damaged container or unknown parent also gives
// 0.
SInt16 QTCountChildrenOfType(QTAtomContainer container, QTAtom parentAtom, QTAtomType childType) {
  Container c(container);
  AtomView parent;
  std::vector<AtomView> kids;
  if (!c.Parent(parentAtom, &parent) || !c.Children(parent, &kids)) return 0;
  SInt16 n = 0;
  for (const AtomView& k : kids) {
    if (childType == 0 || k.type == childType) ++n;
  }
  return n;
}

// The index reported is 1-based and counts only siblings of atomType. Returning 0 can't be
// confused with an atom, since offsets start at 12; atomIndex is then left untouched.
QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id,
                       SInt16* atomIndex) {
  Container c(container);
  AtomView parent;
  std::vector<AtomView> kids;
  if (!c.Parent(parentAtom, &parent) || !c.Children(parent, &kids)) return 0;
  SInt16 index = 0;
  for (const AtomView& k : kids) {
    if (k.type != atomType) continue;
    ++index;
    if (k.id == id) {
      if (atomIndex) *atomIndex = index;
      return k.offset;
    }
  }
  return 0;
}

QTAtom QTFindChildByIndex(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, SInt16 index,
                          QTAtomID* id) {
  Container c(container);
  AtomView parent;
  std::vector<AtomView> kids;
  if (index < 1 || !c.Parent(parentAtom, &parent) || !c.Children(parent, &kids)) return 0;
  SInt16 n = 0;
  for (const AtomView& k : kids) {
    // The counter advances only on a matching type: among types A, B, A, index 2 of A is the third
    // child.
    if (k.type != atomType || ++n != index) continue;
    if (id) *id = k.id;
    return k.offset;
  }
  return 0;
}

// Offsets of atoms at or behind the insertion point grow by the new atom's size, so QTAtom values
// a caller holds for them go stale; the ancestors keep theirs.
OSErr QTInsertChild(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id, SInt16 index,
                    SInt32 dataSize, const void* data, QTAtom* newAtom) {
  if (newAtom) *newAtom = 0;
  if (container == nullptr) return nilHandleErr;
  if (dataSize < 0 || (dataSize > 0 && data == nullptr)) return paramErr;
  Container c(container);
  if (!c.Valid()) return invalidAtomContainerErr;
  std::vector<AtomView> path;
  if (!c.PathTo(parentAtom == kParentAtomIsContainer ? kHeaderBytes : parentAtom, &path)) return invalidAtomErr;
  const AtomView parent = path.back();
  std::vector<AtomView> kids;
  if (!c.Children(parent, &kids)) return invalidAtomContainerErr;
  // Children begin where data would, so an atom can't hold both: a childless atom of 24 bytes is
  // refused, an empty one of 20 bytes accepts a child.
  if (parent.children == 0 && parent.size > static_cast<UInt32>(kAtomHeaderBytes)) return invalidAtomErr;  // a leaf
  // The count field has 16 bits, and one more child would wrap it to 0.
  if (parent.children == 0xFFFF) return paramErr;
  // Where the new atom goes, and its ID.
  SInt32 at = static_cast<SInt32>(parent.offset + parent.size);
  SInt16 seen = 0;
  QTAtomID largest = 0;
  // Runs over all siblings even after the place is found, because a duplicate ID or the largest ID
  // may come later.
  for (const AtomView& k : kids) {
    if (k.type != atomType) continue;
    if (id != 0 && k.id == id) return duplicateAtomTypeAndIDErr;
    if (k.id > largest) largest = k.id;
    if (index >= 1 && ++seen == index && at == static_cast<SInt32>(parent.offset + parent.size)) at = k.offset;
  }
  // IDs count per type within this parent; the first automatic one is 1.
  if (id == 0) id = largest + 1;
  const SInt32 added = kAtomHeaderBytes + dataSize;
  const Size oldSize = GetHandleSize(container);
  if (oldSize > 0x7FFFFFFF - added) return memFullErr;
  SetHandleSize(container, oldSize + added);
  if (MemError() != noErr) return MemError();
  // Fetched only after the resize, which may move the block.
  char* base = *container;
  // With a root of 44 bytes at 12 holding one 24-byte child at 32, inserting 8 data bytes before
  // it adds 28: the child moves to 60 and the root grows to 72.
  std::memmove(base + at + added, base + at, static_cast<std::size_t>(oldSize - at));
  WriteAtomHeader(base + at, static_cast<UInt32>(added), atomType, id, 0);
  if (dataSize > 0) std::memcpy(base + at + kAtomHeaderBytes, data, static_cast<std::size_t>(dataSize));
  // Every atom from the root down to the parent encloses the new one and must grow, or Valid and
  // Read would reject the container. Their headers lie before the insertion point, so the offsets
  // still hold.
  for (const AtomView& a : path) StoreU32(base + a.offset, a.size + static_cast<UInt32>(added));
  StoreU16(base + parent.offset + 14, static_cast<UInt16>(parent.children + 1));
  if (newAtom) *newAtom = at;
  return noErr;
}

// The pointer leads into the handle's own block, so a later insertion can invalidate it. An empty
// leaf gives size 0.
OSErr QTGetAtomDataPtr(QTAtomContainer container, QTAtom atom, SInt32* dataSize, Ptr* atomData) {
  if (container == nullptr) return nilHandleErr;
  Container c(container);
  std::vector<AtomView> path;
  if (!c.Valid() || atom == kParentAtomIsContainer || !c.PathTo(atom, &path)) return invalidAtomErr;
  const AtomView& a = path.back();
  if (a.children != 0) return notLeafAtomErr;
  if (dataSize) *dataSize = static_cast<SInt32>(a.size) - kAtomHeaderBytes;
  if (atomData) *atomData = *container + a.offset + kAtomHeaderBytes;
  return noErr;
}

OSErr QTCopyAtomDataToPtr(QTAtomContainer container, QTAtom atom, Boolean sizeOrLessOK, SInt32 size, void* targetPtr,
                          SInt32* actualSize) {
  SInt32 n = 0;
  Ptr p = nullptr;
  if (OSErr err = QTGetAtomDataPtr(container, atom, &n, &p); err != noErr) return err;
  if (targetPtr == nullptr || size < 0) return paramErr;
  // Data larger than the buffer is refused, never cut short; sizeOrLessOK only permits less, such
  // as 8 bytes into a 12-byte buffer.
  if (n > size || (n < size && !sizeOrLessOK)) return paramErr;
  std::memcpy(targetPtr, p, static_cast<std::size_t>(n));
  if (actualSize) *actualSize = n;
  return noErr;
}

// Only tests for nil and pins nothing, so data pointers stay subject to moves on resize.
OSErr QTLockContainer(QTAtomContainer container) { return container ? noErr : nilHandleErr; }
OSErr QTUnlockContainer(QTAtomContainer container) { return container ? noErr : nilHandleErr; }
