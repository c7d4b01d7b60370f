/*
 * Implements the lookups on a request, the edits on a response and the helpers that fill in a
 * whole reply. Request headers sit in a map that ignores case, while response headers are a plain
 * list that can hold a name twice, so lookups and removals scan it. Query parameters are not
 * cached: each lookup parses raw_query again.
 */
#include "http/types.h"

#include <strings.h>

#include <algorithm>

#include "http/url.h"

namespace tamri::http {

// "X-API-Key" and "x-api-key" compare equal here, so the map treats them as one key.
bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace {

// The sizes are compared first, which keeps strncasecmp inside both views; they need not end in a
// NUL.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  // An absent header and an empty one both come back as ""; headers.find tells them apart.
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : ParseQuery(raw_query)) {
    if (k == name) return v;
  }
  return "";
}

bool Request::HasQuery(std::string_view name) const {
  for (const auto& [k, v] : ParseQuery(raw_query)) {
    if (k == name) return true;
  }
  return false;
}

std::map<std::string, std::string> Request::QueryMap() const {
  std::map<std::string, std::string> out;
  // emplace leaves an existing key alone, so "a=1&a=2" gives a=1, the same value Query returns.
  for (auto& [k, v] : ParseQuery(raw_query)) out.emplace(std::move(k), std::move(v));
  return out;
}

std::string Request::PathParam(std::string_view name) const {
  auto it = path_params.find(std::string(name));
  return it == path_params.end() ? std::string() : it->second;
}

void Response::SetHeader(std::string name, std::string value) {
  // Drops every entry with this name, repeats from AddHeader included, and the new value then goes
  // to the end of the list.
  auto it = std::remove_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return EqualFold(h.first, name); });
  headers.erase(it, headers.end());
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::AddHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void Response::DelHeader(std::string_view name) {
  auto it = std::remove_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return EqualFold(h.first, name); });
  headers.erase(it, headers.end());
}

void RespondJSON(Response& w, int status, const Json& value) {
  w.SetHeader("Content-Type", "application/json");
  w.status = status;
  w.body = EncodeJSON(value);
  w.body.push_back('\n');
}

void RespondJSON(Response& w, int status, const OJson& value) {
  w.SetHeader("Content-Type", "application/json");
  w.status = status;
  w.body = EncodeJSON(value);
  w.body.push_back('\n');
}

void RespondError(Response& w, int status, std::string_view message) {
  Json v = Json::object();
  // Going through Json means quotes and control characters in the message are escaped.
  v["error"] = std::string(message);
  RespondJSON(w, status, v);
}

void RespondText(Response& w, int status, std::string_view message) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(message);
  w.body.push_back('\n');
}

}  // namespace tamri::http
