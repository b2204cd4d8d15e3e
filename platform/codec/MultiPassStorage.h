// Multi-pass storage: a private directory holding the encoder's statistics files between
// passes, one set per encoder run of the analysis pass.
#pragma once

#include <string>

#include "CFObject.h"
#include "platform/ImageCompression.h"

struct OpaqueICMMultiPassStorage : quorvel::cf::Object {
  static constexpr quorvel::cf::TypeID kType = quorvel::cf::TypeID::MultiPassStorage;
  OpaqueICMMultiPassStorage();
  ~OpaqueICMMultiPassStorage();

  // Path of the statistics file of encoder run `run` (the encoder adds its side files,
  // such as "<path>.mbtree", next to it), as the encoder takes file names.
  std::string StatsPath(std::size_t run) const;
  // Makes the files the encoder wrote readable and writable by the owner only.
  void RestrictFiles() const;

  std::string directory;  // created by mkdtemp, mode 0700
  std::string baseName;   // stats files are <directory>/<baseName>-<run>
  bool deleteWhenDone = true;
};
