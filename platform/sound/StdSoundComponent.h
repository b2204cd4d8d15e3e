// The standard sound compression component's side of the Component Manager calls: the
// standard compression component's OpenADefaultComponent, CloseComponent, SCSetInfo and
// SCGetInfo hand sound instances to these.
#pragma once

#include "platform/StdSoundCompression.h"

namespace quorvel::sound {

bool IsSoundComponent(ComponentInstance ci);
OSErr OpenSoundComponent(ComponentInstance* ci);
OSErr CloseSoundComponent(ComponentInstance ci);
ComponentResult SoundSCSetInfo(ComponentInstance ci, OSType infoType, void* info);
ComponentResult SoundSCGetInfo(ComponentInstance ci, OSType infoType, void* info);

}  // namespace quorvel::sound
