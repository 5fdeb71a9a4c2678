// `domains`: the host names attached to an app, with their DNS and certificate
// state as the platform reports them.
#include <string>

#include <CLI/CLI.hpp>

#include "command_table.h"
#include "context.h"
#include "session.h"
#include "url.h"

namespace quelt {
namespace {

// Reports "requested" only when the certificate field is a string; an absent field or any other
// type shows "none".
std::string cert_display(const json& record) {
  const json* cert = find(record, "/certificate");
  return cert && cert->is_string() ? "requested" : "none";
}

// The first record whose hostname is exactly `host`, or nullptr.
const json* find_record(const json& list, const std::string& host) {
  // A list that is not an array has no records. Only objects with a string hostname equal to host,
  // compared exactly, match; with duplicates the first one wins.
  if (!list.is_array()) return nullptr;
  for (const json& record : list) {
    if (record.is_object() && has_string(record, "/hostname") && read_string(record, "/hostname") == host)
      return &record;
  }
  return nullptr;
}

CliError not_found(const std::string& host) { return make_error(Code::NotFound, "domain '" + host + "' not found"); }

struct HostOptions {
  std::string host;
};

// The app's domains: the context up to the app's id, and the path of its domain list.
struct DomainsContext {
  AppContext ctx;
  std::string path;
};

Expected<DomainsContext, CliError> domains_context(Session& s) {
  // The context is resolved up to the app's id, because the domain list path is built from the
  // project and that id.
  Expected<AppContext, CliError> ctx = s.context(ContextStep::AppId);
  if (!ctx) return fail(ctx.error());
  std::string path = api_path("/v1/projects/{}/apps/{}/domains", {ctx->project, ctx->app_id});
  return DomainsContext{std::move(*ctx), std::move(path)};
}

MaybeError cmd_domains_add(Session& s, const HostOptions& c) {
  const Output& out = s.out();
  Expected<DomainsContext, CliError> d = domains_context(s);
  if (!d) return d.error();
  // The request body is {"spec": {"hostname": host}}, and the server's reply is passed through
  // unchanged as the success document.
  Expected<json, CliError> added = d->ctx.api->post(d->path, json{{"spec", {{"hostname", c.host}}}});
  if (!added) return added.error();
  out.line("✓ Added " + c.host + ".");
  out.line("  Point an A record for " + c.host +
           " at your project's ingress VIP (the load balancer's front-end), then `quelt domains check " + c.host +
           "`.");
  out.success(std::move(*added));
  return std::nullopt;
}

MaybeError cmd_domains_list(Session& s, const NoOptions&) {
  const Output& out = s.out();
  Expected<DomainsContext, CliError> d = domains_context(s);
  if (!d) return d.error();
  Expected<json, CliError> list = d->ctx.api->get(d->path);
  if (!list) return list.error();
  // A reply that is not an array prints no lines but is still returned as it came.
  if (list->is_array()) {
    for (const json& record : *list) {
      // "(default)" is shown only when isDefault is the boolean true; a missing field or any other
      // value shows nothing.
      const json* is_default = find(record, "/isDefault");
      out.line(read_string(record, "/hostname") + (is_default && *is_default == true ? " (default)" : "") +
               "  dns=" + read_string(record, "/dnsState", "?") + " cert=" + cert_display(record));
    }
  }
  out.success(std::move(*list));
  return std::nullopt;
}

MaybeError cmd_domains_remove(Session& s, const HostOptions& c) {
  const Output& out = s.out();
  Expected<DomainsContext, CliError> d = domains_context(s);
  if (!d) return d.error();
  Expected<json, CliError> list = d->ctx.api->get(d->path);
  if (!list) return list.error();
  // Deletion goes by the record's id, so the host is first looked up in the list; a record without
  // a string id is treated as not found.
  const json* record = find_record(*list, c.host);
  if (!record || !has_string(*record, "/id")) return not_found(c.host);
  // The id is URL-encoded before it is appended, so characters in it cannot change the path.
  Expected<json, CliError> deleted = d->ctx.api->del(d->path + "/" + urlencode(read_string(*record, "/id")));
  if (!deleted) return deleted.error();
  out.line("✓ Removed " + c.host + ".");
  // Only the host name is reported; the delete reply is not passed on.
  out.success(json{{"removed", c.host}});
  return std::nullopt;
}

MaybeError cmd_domains_check(Session& s, const HostOptions& c) {
  const Output& out = s.out();
  Expected<DomainsContext, CliError> d = domains_context(s);
  if (!d) return d.error();
  Expected<json, CliError> list = d->ctx.api->get(d->path);
  if (!list) return list.error();
  // The check reads the same list as the other commands rather than asking for one record, and
  // prints the platform's stored state without triggering a new check.
  const json* record = find_record(*list, c.host);
  if (!record) return not_found(c.host);
  out.line(c.host + ": dns=" + read_string(*record, "/dnsState", "?") + " cert=" + cert_display(*record));
  out.success(*record);
  return std::nullopt;
}

// The host positional of add, remove and check.
Run with_host(CLI::App& app, Options& options, MaybeError (*handler)(Session&, const HostOptions&)) {
  // The host is a required positional, so CLI11 rejects add, remove and check without it before
  // the handler runs.
  HostOptions& o = options.get<HostOptions>();
  app.add_option("host", o.host, "The domain name, such as www.example.com")->type_name("HOST")->required();
  return run_with(o, handler);
}

}  // namespace

Run domains_list_command(CLI::App&, Options& options) {
  return run_with(options.get<NoOptions>(), cmd_domains_list);
}
Run domains_add_command(CLI::App& app, Options& options) { return with_host(app, options, cmd_domains_add); }
Run domains_remove_command(CLI::App& app, Options& options) { return with_host(app, options, cmd_domains_remove); }
Run domains_check_command(CLI::App& app, Options& options) { return with_host(app, options, cmd_domains_check); }

}  // namespace quelt
