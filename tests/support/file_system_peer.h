// The test peer: the one way the tests (and the fuzz targets) reach the
// engine's parts behind FileSystem's face (engine/engine.h): its state and
// its internal steps.
#pragma once

#include "engine/file_system.h"

namespace simfs {

class FileSystemTestPeer {
public:
    static Engine &engine(FileSystem &fs) { return fs; }
    static const Engine &engine(const FileSystem &fs) { return fs; }
};
inline Engine &peer(FileSystem &fs) { return FileSystemTestPeer::engine(fs); }
inline const Engine &peer(const FileSystem &fs) { return FileSystemTestPeer::engine(fs); }

}  // namespace simfs
