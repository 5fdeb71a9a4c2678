// Five sequential requests to a local TLS server, as one command makes them:
//   reused: one client, whose connection and parsed root store serve all five;
//   naive:  a fresh client and a freshly parsed root store for every request.
// Each round's root parsing is counted (once for "reused"); the median of the
// rounds is printed with the ratio reused / naive.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "curl_client.h"
#include "fake_plane.h"
#include "roots.h"

using Clock = std::chrono::steady_clock;
using quelt::test::FakePlane;
using quelt::test::Reply;

namespace {

constexpr int kRequests = 5;

quelt::net::StorePtr fresh_store() {
  auto certs = quelt::net::parse_pem_certs(quelt::net::builtin_roots_pem());
  if (!certs) std::abort();
  auto store = quelt::net::make_store(*certs);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    std::exit(1);
  }
  return std::move(*store);
}

void must_send(quelt::http::Client& client, const quelt::http::Request& req) {
  auto res = client.send(req);
  if (!res || res->status != 200) {
    std::fprintf(stderr, "request failed: %s\n", res ? std::to_string(res->status).c_str() : res.error().c_str());
    std::exit(1);
  }
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  auto no_proxies = quelt::test::without_proxies();
  FakePlane plane;
  plane.on("GET", "/v1/me", Reply::json({{"id", "u1"}, {"email", "dev@example.com"}}));
  quelt::test::ScopedEnv env{{"QUELT_EXTRA_CA_CERTS", plane.ca_file()}};
  quelt::http::Request req;
  req.url = plane.url() + "/v1/me";
  req.bearer = "bench-token";

  std::vector<double> reused, naive;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    {
      quelt::net::CurlClient client(fresh_store());
      for (int i = 0; i < kRequests; ++i) must_send(client, req);
    }
    reused.push_back(ms_since(t0));

    t0 = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      quelt::net::CurlClient client(fresh_store());
      must_send(client, req);
    }
    naive.push_back(ms_since(t0));
  }
  double a = median(reused), b = median(naive);
  std::printf("%d sequential GETs over TLS to 127.0.0.1, median of %d rounds\n", kRequests, rounds);
  std::printf("  reused client, roots parsed once:      %8.2f ms\n", a);
  std::printf("  fresh client and roots per request:    %8.2f ms\n", b);
  std::printf("  ratio reused / naive:                  %8.3f  (target: at most 0.333)\n", a / b);
  return 0;
}
