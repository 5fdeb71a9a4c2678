// An answer of the control plane as the client reads it: any status, any body.
// The first input line is a JSON pointer, read on the answer the way handlers read
// app, list, deployment, run, secret and instance answers. Never a crash; a
// refusal's message is the body's "detail" text or the status line, never other
// bytes of the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api.h"
#include "json_util.h"
#include "login_flow.h"
#include "logs/ndjson.h"
#include "logs/render.h"
#include "text.h"

namespace {

constexpr long kStatuses[] = {200, 201, 204, 299, 400, 401, 403, 404, 409, 412, 422, 429, 500, 502, 503, 302, 100, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t nl = input.find('\n');
  std::string_view pointer = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
  quelt::http::Response res;
  res.status = kStatuses[data[0] % std::size(kStatuses)];
  if (data[0] >= 0xF0) res.status = static_cast<long>(data[0]) * 7 - 1600;  // odd statuses too
  res.body = std::string(nl == std::string_view::npos ? input : input.substr(nl + 1));

  auto answer = quelt::read_answer(res);
  const bool ok = res.status >= 200 && res.status <= 299;
  if (!answer) {
    const quelt::CliError& e = answer.error();
    if (e.message.empty()) std::abort();
    if (!ok) {
      quelt::json doc = quelt::json::parse(res.body, nullptr, false);
      const bool has_detail = doc.is_object() && doc.contains("detail") && doc["detail"].is_string() &&
                              !quelt::is_blank(doc["detail"].get<std::string>());
      const std::string expected = has_detail ? doc["detail"].get<std::string>() : "HTTP " + quelt::http::status_text(res.status);
      if (e.message != expected) std::abort();
    } else if (e.message.rfind("bad response: ", 0) != 0 || e.message.find("last read") != std::string::npos) {
      std::abort();
    }
    return 0;
  }
  if (!ok) std::abort();
  const quelt::json& doc = *answer;
  quelt::find(doc, pointer);
  quelt::read_string(doc, pointer, "-");
  quelt::read_int(doc, pointer, -1);
  if (quelt::has_string(doc, pointer) != (quelt::find(doc, pointer) && quelt::find(doc, pointer)->is_string())) std::abort();
  // The common members of resources and lists.
  for (const char* p : {"/metadata/name", "/metadata/id", "/status/phase", "/spec/replicas", "/items/0/metadata/name"}) {
    quelt::read_string(doc, p);
    quelt::read_int(doc, p);
  }
  quelt::account_label(doc, "someone");
  // A log row, both ways it is printed.
  quelt::logs::text_line(doc, data[0] & 1, data[0] & 2);
  std::string line;
  quelt::logs::append_json_row(line, doc);
  if (line != quelt::dump_compact(quelt::logs::json_row(doc))) std::abort();
  return 0;
}
