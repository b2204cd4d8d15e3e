// Registration of the standard compression components, image ('scdi', 'imag') and sound
// ('scdi', 'soun'), with the Component Manager (core/ComponentRegistry.h).
#pragma once

namespace quorvel::ui {

void RegisterStandardCompression();

}  // namespace quorvel::ui
