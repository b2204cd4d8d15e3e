// QT atom containers: a tree of typed, numbered atoms in one handle, as settings are kept.
// The handle holds a 12-byte header and the root atom; every atom has a 20-byte header
// (size, type, ID, reserved, child count, reserved; big-endian) followed by its children or,
// for a leaf, its data. An atom is named by its offset in the handle, which changes when
// atoms are inserted before it.
#pragma once

#include "platform/MacTypes.h"

using QTAtomContainer = Handle;
using QTAtom = SInt32;
using QTAtomType = SInt32;
using QTAtomID = SInt32;

constexpr QTAtom kParentAtomIsContainer = 0;

OSErr QTNewAtomContainer(QTAtomContainer* atomData);
OSErr QTDisposeAtomContainer(QTAtomContainer atomData);
// Inserts a child of parentAtom before its index-th child of atomType (index 0 or past the
// last: after every child). id 0 chooses an ID not in use for atomType. dataSize bytes of
// data make a leaf. duplicateAtomTypeAndIDErr when the parent has that type and ID already,
// invalidAtomErr when the parent is no atom of the container or is a leaf with data.
OSErr QTInsertChild(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id, SInt16 index,
                    SInt32 dataSize, const void* data, QTAtom* newAtom);
// 0 when there is no such child. index and id, when not null, receive the 1-based index
// among the children of that type and the ID.
QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id,
                       SInt16* atomIndex);
QTAtom QTFindChildByIndex(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, SInt16 index,
                          QTAtomID* id);
SInt16 QTCountChildrenOfType(QTAtomContainer container, QTAtom parentAtom, QTAtomType childType);
// The address and size of a leaf's data, valid until the container changes.
OSErr QTGetAtomDataPtr(QTAtomContainer container, QTAtom atom, SInt32* dataSize, Ptr* atomData);
// Copies a leaf's data: exactly size bytes, or up to size bytes with sizeOrLessOK.
OSErr QTCopyAtomDataToPtr(QTAtomContainer container, QTAtom atom, Boolean sizeOrLessOK, SInt32 size, void* targetPtr,
                          SInt32* actualSize);
OSErr QTLockContainer(QTAtomContainer container);
OSErr QTUnlockContainer(QTAtomContainer container);
