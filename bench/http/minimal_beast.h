#pragma once
// The smallest server the HTTP figures are measured against: a thread per
// connection looping over Beast's synchronous read and write, answering
// every request with a fixed JSON body chosen by its target. Both the
// in-process benchmark and the standalone server binary run this one.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace korvalin::bench {

class MinimalBeastServer {
 public:
  // bodies: target (without the query) -> answer; others get fallback.
  MinimalBeastServer(const std::string& host, unsigned short port, std::map<std::string, std::string> bodies,
                     std::string fallback)
      : bodies_(std::make_shared<const Bodies>(Bodies{std::move(bodies), std::move(fallback)})),
        acceptor_(ioc_, {boost::asio::ip::make_address(host), port}) {}

  // host:port actually bound.
  std::string Address() const {
    auto ep = acceptor_.local_endpoint();
    return ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  // Accepts for ever, one detached thread per connection.
  void Serve() {
    for (;;) {
      boost::asio::ip::tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) continue;
      std::thread([s = std::move(sock), b = bodies_]() mutable { Session(std::move(s), *b); }).detach();
    }
  }

 private:
  struct Bodies {
    std::map<std::string, std::string> byTarget;
    std::string fallback;
  };

  static void Session(boost::asio::ip::tcp::socket sock, const Bodies& bodies) {
    namespace http = boost::beast::http;
    sock.set_option(boost::asio::ip::tcp::no_delay(true));
    boost::beast::flat_buffer buf;
    for (;;) {
      boost::beast::error_code ec;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) return;
      std::string target(req.target());
      target = target.substr(0, target.find('?'));
      auto it = bodies.byTarget.find(target);
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = it == bodies.byTarget.end() ? bodies.fallback : it->second;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  std::shared_ptr<const Bodies> bodies_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace korvalin::bench
