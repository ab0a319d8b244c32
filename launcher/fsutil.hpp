#pragma once
// File helpers of the launcher: the engine's, so both sides replace files the
// same way (temporary name, flush, rename; read-only targets made writable first).

#include "patchcore/fsutil.hpp"

namespace kel {

using patchcore::make_writable;
using patchcore::read_file;
using patchcore::write_atomic;

}  // namespace kel
