// Whether the media layer is started: set by its start-up, read by the components whose
// calls fail before it (the Movie Toolbox answers movieToolboxUninitialized).
#pragma once

namespace quorvel::core {

bool MediaLayerStarted();
void SetMediaLayerStarted(bool started);

}  // namespace quorvel::core
