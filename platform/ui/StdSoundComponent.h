// The standard sound compression component's side of the Component Manager calls: it is
// registered beside the image component (RegisterStandardCompression), and the standard
// compression component's SCSetInfo and SCGetInfo hand sound instances to these.
#pragma once

#include "platform/StdSoundCompression.h"

namespace quorvel::ui {

bool IsSoundComponent(ComponentInstance ci);
OSErr OpenSoundComponent(ComponentInstance* ci);
OSErr CloseSoundComponent(ComponentInstance ci);
ComponentResult SoundSCSetInfo(ComponentInstance ci, OSType infoType, void* info);
ComponentResult SoundSCGetInfo(ComponentInstance ci, OSType infoType, void* info);

}  // namespace quorvel::ui
