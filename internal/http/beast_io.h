#pragma once
// Private to the HTTP layer's .cpp files: Beast's parsers read from a Stream
// through this SyncReadStream adapter. Heavy headers stay out of the public
// ones.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "internal/errors.h"
#include "internal/http/message.h"
#include "internal/http/stream.h"

namespace korvalin::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

class StreamReader {
 public:
  explicit StreamReader(Stream& s) : s_(s) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = s_.Read(static_cast<char*>(b.data()), b.size());
      if (!r.ok()) {
        last_ = r.error();
        if (Is(last_, ErrTimeout))
          ec = asio::error::timed_out;
        else if (Is(last_, ErrClosed))
          ec = asio::error::operation_aborted;
        else
          ec = asio::error::connection_reset;
        return 0;
      }
      if (*r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      bytes_ += *r;
      return *r;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The stream's own error behind the last failed read (nil on end of
  // stream).
  const Error& last_error() const { return last_; }
  uint64_t bytes() const { return bytes_; }

 private:
  Stream& s_;
  Error last_;
  uint64_t bytes_ = 0;
};

// Reads the next piece of a message body into out, through a parser of a
// buffer_body whose header has been read: the count of bytes, 0 once the
// body has ended (or on a failure, in ec).
template <class Parser>
size_t ReadBodySome(StreamReader& reader, beast::flat_buffer& buf, Parser& p, char* out, size_t n,
                    boost::system::error_code& ec) {
  ec = {};
  while (!p.is_done()) {
    p.get().body().data = out;
    p.get().body().size = n;
    bhttp::read_some(reader, buf, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return 0;
    size_t got = n - p.get().body().size;
    if (got > 0) return got;
  }
  return 0;
}

// Header fields of a parsed Beast message, in order.
template <class Fields>
void CopyHeaders(const Fields& from, Headers& to) {
  for (const auto& f : from) {
    to.Add(std::string(f.name_string()), std::string(f.value()));
  }
}

// Header values may not carry line breaks into the wire form.
inline void AppendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  // A name loses its line breaks and colons, a value has its line breaks
  // turned into spaces; clean ones, nearly all, are copied whole.
  auto append = [&out](std::string_view s, bool is_name) {
    auto bad = [is_name](char c) { return c == '\r' || c == '\n' || (is_name && c == ':'); };
    if (std::none_of(s.begin(), s.end(), bad)) {
      out.append(s);
      return;
    }
    for (char c : s) {
      if (!bad(c)) {
        out.push_back(c);
      } else if (!is_name) {
        out.push_back(' ');
      }
    }
  };
  append(name, true);
  out += ": ";
  append(value, false);
  out += "\r\n";
}

}  // namespace korvalin::http::detail
