// vpnctl: one operation of the VPN manager from the command line, for the
// tests of the transports the gateway's API does not offer (OpenVPN, PPTP,
// L2TP). It runs the manager as the daemon does (the same paths, the same
// environment, the same state tree), reads one JSON request on standard
// input and prints the JSON result; a refusal prints {"error":{"code":...}}
// and exits 1. Built with the tests, never installed.
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "internal/base/fs.hpp"
#include "internal/base/json.hpp"
#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "internal/vpn/manager.hpp"

namespace {

using namespace velmor;
namespace json = boost::json;
using base::Context;
using base::Result;

// One struct serves the details, toggle and delete requests of both tunnels and servers, so an
// operation may use only some of its fields. Both flags start as false before the decoder writes
// to them.
struct Named {
  std::string name;
  std::string transport;
  bool enabled = false;
  bool confirm = false;

  // Each entry ties a JSON key to a member. The key and the member can differ: confirm is read
  // from "confirm_pptp", so renaming the member leaves the request format as it is.
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("name", &Named::name), field("transport", &Named::transport),
                      field("enabled", &Named::enabled), field("confirm_pptp", &Named::confirm)};
  }
};

// The "clients" operation reads this struct too, but passes on only the server name and transport.
struct ClientRef {
  std::string serverName;
  std::string transport;
  std::string clientName;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("server_name", &ClientRef::serverName),
                      field("transport", &ClientRef::transport),
                      field("client_name", &ClientRef::clientName)};
  }
};

// An edit's identity beside the server input it carries.
struct ServerEdit {
  std::string currentName;
  std::string currentTransport;

  // An edit decodes the same request text twice, once as vpn::ServerInput and once as this struct.
  // Each decode therefore meets keys that belong to the other and must tolerate them.
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("current_name", &ServerEdit::currentName),
                      field("current_transport", &ServerEdit::currentTransport)};
  }
};

using Reply = Result<json::value>;

// These lists are macros, not constants, because the compiler joins only adjacent string literals.
// That is how the edit variants below append their extra keys to the same text.
#define VPNCTL_UPLINK                                                                              \
  "name, transport, method (text, vpn_url, manual), config_text, vpn_uri, attachments (file name " \
  "to content), manual (endpoint, username, password, preshared_key, routes, dns), "               \
  "route_all_traffic"
#define VPNCTL_SERVER                                                                              \
  "name, transport, listen_address, listen_port, wan_interfaces, server_address, client_network, " \
  "dns, published_endpoint, access_destinations, internet_access, client_isolation"
constexpr const char* kUplinkInput = VPNCTL_UPLINK;
constexpr const char* kUplinkEdit = VPNCTL_UPLINK ", current_name, current_transport";
constexpr const char* kServerInput = VPNCTL_SERVER;
constexpr const char* kServerEdit = VPNCTL_SERVER ", current_name, current_transport (for an edit)";

// Turns a typed manager result into the common reply: an error passes through with its own value,
// a success becomes a JSON value. Operations that print only part of a result, or add to it, do
// this by hand instead.
template <class T>
Reply encoded(const Result<T>& r) {
  if (!r) return base::fail(r.error());
  return base::json::toValue(*r);
}

// T is default-initialised before decoding, so a request struct needs defaults of its own for
// plain members such as bool. A decoding error goes back to the operation, which returns it before
// it calls the manager.
template <class T>
Result<T> request(const std::string& text) {
  T out;
  VELMOR_TRY(base::json::decode(text, out, base::json::Mode::Lenient));
  return out;
}

// The keys text is only printed by usage() and is not checked against a request. When a request
// struct gains or loses a field, this text has to be changed by hand.
struct Operation {
  const char* keys;
  std::function<Reply(vpn::Manager&, const Context&, const std::string&)> run;
};

// The table is built on the first call and lives until exit, so the iterator main() keeps into it
// stays valid. The map sorts by name, so usage() lists "client-export" before "clients" whatever
// the order here. Names must be unique: of two equal keys in the initialiser, only one is kept.
const std::map<std::string, Operation>& operations() {
  using vpn::Manager;
  static const std::map<std::string, Operation> ops{
      {"tunnels",
       {"{}",
        [](Manager& m, const Context& ctx, const std::string&) -> Reply {
          auto inv = m.Tunnels(ctx);
          if (!inv) return base::fail(inv.error());
          return base::json::toValue(inv->tunnels);
        }}},
      {"preview",
       {kUplinkInput,
        [](Manager& m, const Context&, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<vpn::Input>(text));
          return encoded(m.PreviewInput(in));
        }}},
      {"create",
       {kUplinkInput,
        [](Manager& m, const Context& ctx, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<vpn::Input>(text));
          return encoded(m.Create(ctx, in));
        }}},
      {"details",
       {"name, transport",
        [](Manager& m, const Context& ctx, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<Named>(text));
          // The manager takes the transport before the name, the reverse of the key order in the
          // help text. Both are strings, so swapped arguments would still compile.
          VELMOR_ASSIGN_OR_RETURN(auto d, m.GetDetails(ctx, in.transport, in.name));
          // The reply is the preview's own object with the state keys added at the same level. The
          // preview must encode as a JSON object, as as_object() throws otherwise, and a preview
          // key with one of these names would be overwritten.
          json::object o = base::json::toValue(d.preview).as_object();
          o["active"] = d.active;
          o["autostart"] = d.autostart;
          // The error keys are left out when empty, so a reader has to treat them as optional.
          if (!d.lastError.empty()) o["last_error"] = d.lastError;
          if (!d.lastErrorAt.empty()) o["last_error_at"] = d.lastErrorAt;
          return json::value(std::move(o));
        }}},
      {"update",
       {kUplinkEdit,
        [](Manager& m, const Context& ctx, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<vpn::Input>(text));
          // The current transport and name select the tunnel to change, while the same input
          // carries the values it is to have afterwards. A rename thus sends both the old and the
          // new name.
          return encoded(m.Update(ctx, in.currentTransport, in.currentName, in));
        }}},
      {"toggle",
       {"name, transport, enabled",
        [](Manager& m, const Context& ctx, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<Named>(text));
          return encoded(m.Toggle(ctx, in.transport, in.name, in.enabled));
        }}},
      {"delete",
       {"name, transport",
        [](Manager& m, const Context& ctx, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<Named>(text));
          return encoded(m.Delete(ctx, in.transport, in.name));
        }}},
      {"servers",
       {"{}",
        [](Manager& m, const Context& ctx, const std::string&) -> Reply {
          auto list = m.Servers(ctx);
          if (!list) return base::fail(list.error());
          return base::json::toValue(list->servers);
        }}},
      {"server-preview",
       {kServerEdit,
        [](Manager& m, const Context& ctx, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<vpn::ServerInput>(text));
          VELMOR_ASSIGN_OR_RETURN(auto edit, request<ServerEdit>(text));
          auto checked = m.ServerPreview(ctx, edit.currentTransport, edit.currentName, in);
          if (!checked) return base::fail(checked.error());
          // What gets printed is the preview derived from the checked result, not that result
          // itself, which is why encoded() is not used here.
          return base::json::toValue(checked->preview());
        }}},
      {"server-create",
       {kServerInput,
        [](Manager& m, const Context& ctx, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<vpn::ServerInput>(text));
          return encoded(m.CreateServer(ctx, in));
        }}},
      {"server-update",
       {kServerEdit,
        [](Manager& m, const Context& ctx, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<vpn::ServerInput>(text));
          VELMOR_ASSIGN_OR_RETURN(auto edit, request<ServerEdit>(text));
          return encoded(m.UpdateServer(ctx, edit.currentTransport, edit.currentName, in));
        }}},
      {"server-toggle",
       {"name, transport, enabled, confirm_pptp",
        [](Manager& m, const Context& ctx, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<Named>(text));
          // This is the only operation that passes the confirm flag on; the tunnel toggle above
          // reads the same struct and ignores it.
          return encoded(m.ToggleServer(ctx, in.transport, in.name, in.enabled, in.confirm));
        }}},
      {"server-delete",
       {"name, transport",
        [](Manager& m, const Context& ctx, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<Named>(text));
          return encoded(m.DeleteServer(ctx, in.transport, in.name));
        }}},
      {"clients",
       {"server_name, transport",
        [](Manager& m, const Context&, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<ClientRef>(text));
          return encoded(m.ServerClients(in.transport, in.serverName));
        }}},
      {"client-issue",
       {"server_name, transport, client_name",
        [](Manager& m, const Context&, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<ClientRef>(text));
          // No context is passed here, nor in the preview, clients and client-export operations,
          // so the -timeout deadline does not reach those calls.
          return encoded(m.IssueServerClient(in.transport, in.serverName, in.clientName, "vpnctl"));
        }}},
      {"client-export",
       {"server_name, transport, client_name",
        [](Manager& m, const Context&, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<ClientRef>(text));
          // An export takes two calls: the first yields a download token, the second exchanges it
          // for the profile. Both are given the same "vpnctl" argument.
          VELMOR_ASSIGN_OR_RETURN(
              auto prepared,
              m.PrepareServerClientExport(in.transport, in.serverName, in.clientName, "vpnctl"));
          VELMOR_ASSIGN_OR_RETURN(auto profile,
                                  m.ExportServerClient(prepared.downloadToken, "vpnctl"));
          // The profile is printed in JSON form like every other reply, so a caller has to parse
          // the output before using it as a file.
          return json::value(profile);
        }}},
      {"client-revoke",
       {"server_name, transport, client_name",
        [](Manager& m, const Context& ctx, const std::string& text) -> Reply {
          VELMOR_ASSIGN_OR_RETURN(auto in, request<ClientRef>(text));
          return encoded(m.RevokeServerClient(ctx, in.transport, in.serverName, in.clientName));
        }}},
  };
  return ops;
}

// The caller picks the stream: a help request writes to standard output and exits 0, a wrong
// command line writes to standard error and exits 2.
void usage(std::ostream& out) {
  out << "usage: vpnctl [-state-dir DIR] [-timeout SECONDS] OPERATION < request.json\n\n"
         "Runs one operation of the VPN manager as the gateway daemon runs it and prints\n"
         "its JSON result (exit 0), or {\"error\":{\"code\":...}} (exit 1).\n\nOperations and "
         "their request keys:\n";
  for (const auto& [name, op] : operations()) out << "  " << name << ": " << op.keys << "\n";
}

// Only the error's code is printed, and on standard output, so a test parses one stream for both
// outcomes. It returns the exit status, which lets main() end with "return refuse(...)".
int refuse(const std::string& code) {
  json::object error{{"code", code}};
  std::cout << json::serialize(json::object{{"error", error}}) << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string stateDir = "/var/lib/velmor-awg-gateway";
  // The operation's deadline, as an API request has one: a wait for a
  // tunnel that cannot come up ends with it.
  int seconds = 120;
  std::string operation;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "-help") {
      usage(std::cout);
      return 0;
    }
    // An option counts only when a value follows it. A trailing "-timeout" is taken as the
    // operation name if none was given yet, finds no match and ends in usage with exit 2.
    if ((a == "-state-dir" || a == "--state-dir") && i + 1 < argc) {
      stateDir = argv[++i];
    } else if ((a == "-timeout" || a == "--timeout") && i + 1 < argc) {
      // atoi gives 0 for text that does not start with a number, and the call below replaces zero
      // or a negative value with 120. So "abc" and "-5" both mean 120 seconds, while "90s" means
      // 90.
      seconds = std::atoi(argv[++i]);
    } else if (operation.empty()) {
      operation = a;
    } else {
      usage(std::cerr);
      return 2;
    }
  }
  // The lookup comes before standard input is read, so a missing or unknown operation fails at
  // once instead of waiting for a request.
  auto op = operations().find(operation);
  if (op == operations().end()) {
    usage(std::cerr);
    return 2;
  }
  // Reads up to end of file, so the caller must close the input. The extra parentheses keep the
  // line from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // Blank input becomes an empty object, so the decoder always gets some JSON text to work on.
  if (base::trimSpace(text).empty()) text = "{}";

  // The name is copied into a string because getenv needs a terminating zero, which a string_view
  // does not promise. An unset variable reads as empty, the same as one set to nothing.
  auto env = [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return std::string(value ? value : "");
  };
  // The state tree starts as the daemon starts it; its directory is made
  // where it is missing.
  if (auto st = base::mkdirAll(stateDir, 0700); !st) return refuse(st.error().code());
  auto manager = vpn::Manager::NewLinux({
      .runner = std::make_shared<base::ExecRunner>(),
      .now =
          [] {
            // The cast fixes the unit at nanoseconds whatever the system clock's own tick is.
            return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now());
          },
      .random = base::randomBytes,
      .paths = base::Paths::system(stateDir),
      .probe = vpn::systemProbe(env),
  });
  // The daemon's way to the endpoints: its uplink gateway and device.
  manager->SetEndpointRoutePreference(base::trimSpace(env("VELMOR_UPLINK_GATEWAY")),
                                      base::trimSpace(env("VELMOR_UPLINK_DEVICE")));
  if (auto st = manager->Init(); !st) return refuse(st.error().code());
  // The deadline is created only after Init() has returned, so time spent there is not taken from
  // the operation. A timeout of 0 does not mean unlimited; it falls back to 120 seconds.
  auto reply =
      op->second.run(*manager, Context::background().withTimeout(std::chrono::seconds(seconds > 0 ? seconds : 120)), text);
  if (!reply) return refuse(reply.error().code());
  std::cout << json::serialize(*reply) << "\n";
  return 0;
}
