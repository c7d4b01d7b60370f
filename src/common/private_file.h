#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace tamri {

// Writes `text` to `path` as a file only its owner may read or write (0600), then syncs it, so a
// copy that reports success is on disk whole. With `must_be_new` an existing file is an error;
// otherwise it is replaced. Errors read "open <path>: <cause>" or "write <path>: <cause>".
Status WritePrivateFile(const std::string& path, std::string_view text, bool must_be_new);

}  // namespace tamri
