#pragma once

// ReplyBody: the Beast body of every reply the server writes. It holds either text (the usual
// reply) or a FileRegion, which it reads from disk in 64 KiB pieces as the connection drains, so
// a client that reads slowly costs one piece of memory, never the whole file. Included only by
// the server.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/file_server.h"

namespace tamri::http {

struct ReplyBody {
  struct value_type {
    std::string text;
    std::shared_ptr<const FileRegion> file;  // when set, the body; `text` is unused
  };

  static std::uint64_t size(const value_type& v) {
    return v.file ? static_cast<std::uint64_t>(v.file->length()) : v.text.size();
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (!body_.file) {
        if (done_ || body_.text.empty()) return boost::none;
        done_ = true;
        return {{boost::asio::buffer(body_.text), false}};
      }
      const int64_t length = body_.file->length();
      if (pos_ >= length) return boost::none;
      if (piece_.empty()) piece_.resize(kPiece);
      const ssize_t n = body_.file->Read(pos_, piece_.data(), piece_.size());
      if (n <= 0) {
        // The file shrank or failed under us: the promised length cannot be kept, so the
        // connection ends here.
        ec = n < 0 ? boost::beast::error_code(errno, boost::system::generic_category())
                   : boost::beast::error_code(EIO, boost::system::generic_category());
        return boost::none;
      }
      pos_ += n;
      return {{boost::asio::buffer(piece_.data(), static_cast<size_t>(n)), pos_ < length}};
    }

   private:
    static constexpr size_t kPiece = 64 * 1024;
    const value_type& body_;
    bool done_ = false;
    int64_t pos_ = 0;
    std::vector<char> piece_;
  };
};

}  // namespace tamri::http
