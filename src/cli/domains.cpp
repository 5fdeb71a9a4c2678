// `domains`: the host names attached to an app, with their DNS and certificate
// state as the platform reports them.
#include <string>

#include "context.h"
#include "handlers.h"
#include "url.h"

namespace quelt {
namespace {

std::string cert_display(const json& record) {
  const json* cert = find(record, "/certificate");
  return cert && cert->is_string() ? "requested" : "none";
}

// The first record whose hostname is exactly `host`, or nullptr.
const json* find_record(const json& list, const std::string& host) {
  if (!list.is_array()) return nullptr;
  for (const json& record : list) {
    if (record.is_object() && has_string(record, "/hostname") && read_string(record, "/hostname") == host)
      return &record;
  }
  return nullptr;
}

CliError not_found(const std::string& host) { return make_error(Code::NotFound, "domain '" + host + "' not found"); }

}  // namespace

MaybeError cmd_domains(const Cli& cli, const cmd::Domains& c, const Output& out) {
  Expected<AppContext, CliError> ctx = resolve_context(cli, ContextStep::AppId);
  if (!ctx) return ctx.error();
  const Api& api = *ctx->api;
  const std::string path = api_path("/v1/projects/{}/apps/{}/domains", {ctx->project, ctx->app_id});

  if (const auto* add = std::get_if<cmd::DomainsAdd>(&c.sub)) {
    Expected<json, CliError> added = api.post(path, json{{"spec", {{"hostname", add->host}}}});
    if (!added) return added.error();
    out.line("✓ Added " + add->host + ".");
    out.line("  Point an A record for " + add->host +
             " at your project's ingress VIP (the load balancer's front-end), then `quelt domains check " +
             add->host + "`.");
    out.success(std::move(*added));
    return std::nullopt;
  }

  Expected<json, CliError> list = api.get(path);
  if (!list) return list.error();

  if (std::holds_alternative<cmd::DomainsList>(c.sub)) {
    if (list->is_array()) {
      for (const json& record : *list) {
        const json* is_default = find(record, "/isDefault");
        out.line(read_string(record, "/hostname") + (is_default && *is_default == true ? " (default)" : "") +
                 "  dns=" + read_string(record, "/dnsState", "?") + " cert=" + cert_display(record));
      }
    }
    out.success(std::move(*list));
    return std::nullopt;
  }

  if (const auto* remove = std::get_if<cmd::DomainsRemove>(&c.sub)) {
    const json* record = find_record(*list, remove->host);
    if (!record || !has_string(*record, "/id")) return not_found(remove->host);
    Expected<json, CliError> deleted = api.del(path + "/" + urlencode(read_string(*record, "/id")));
    if (!deleted) return deleted.error();
    out.line("✓ Removed " + remove->host + ".");
    out.success(json{{"removed", remove->host}});
    return std::nullopt;
  }

  const std::string& host = std::get<cmd::DomainsCheck>(c.sub).host;
  const json* record = find_record(*list, host);
  if (!record) return not_found(host);
  out.line(host + ": dns=" + read_string(*record, "/dnsState", "?") + " cert=" + cert_display(*record));
  out.success(*record);
  return std::nullopt;
}

}  // namespace quelt
