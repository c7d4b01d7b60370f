/*
 * Fetches the field as text through JsonDecoder, so type errors come from there, and assigns the
 * result only once parsing has succeeded.
 */
#include "common/json_time.h"

#include <string>

#include "common/time.h"

namespace tamri {

Status GetTimeField(const Json& obj, std::string_view key, TimePoint& out) {
  std::string text;
  JsonDecoder d(obj);
  d.Get(key, text);
  if (!d.ok()) return d.status();
  if (text.empty()) return Status::OK();
  auto t = ParseRFC3339(text);
  if (!t) return Status::Error("bad " + std::string(key));
  out = *t;
  return Status::OK();
}

}  // namespace tamri
