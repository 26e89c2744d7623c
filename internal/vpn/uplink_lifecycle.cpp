// Creating, adopting, releasing, updating and deleting uplinks.
#include "internal/vpn/uplink_lifecycle.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/rollback.hpp"
#include "internal/base/text.hpp"
#include "internal/base/timestamp.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/config.hpp"
#include "internal/vpn/openvpn_config.hpp"
#include "internal/vpn/state_tree.hpp"

namespace velmor::vpn {

using base::Context;
using base::fail;
using base::Result;
using base::Status;

namespace {

// Longer than the 15 seconds waitTunnelRuntime may spend, so a rollback that waits for a slow
// tunnel to come back still has about 5 seconds for its route, file and unit work.
constexpr auto kUpdateRollbackTime = std::chrono::seconds(20);

MutationResult result(const Record& r, std::string state, bool active, bool autostart) {
  return {std::move(state), r.name, r.transport, active, autostart};
}

// A scratch directory removed with everything in it on every way out.
class ScratchDir {
 public:
  static Result<ScratchDir> make(const std::string& parent) {
    std::string tmpl = parent + "/.preflight-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return fail(base::Error::fromErrno("mkdir", parent, errno));
    // The directory gets its owner before the chmod, so a failing chmod also removes it on return.
    ScratchDir d(tmpl);
    // mkdtemp asks for mode 0700, but the umask can take bits away; this sets the mode exactly.
    if (::chmod(tmpl.c_str(), 0700) != 0) return fail(base::Error::fromErrno("chmod", tmpl, errno));
    return d;
  }
  // The source is left with an empty path, which the destructor skips. Without that, returning the
  // object from make would delete the directory its receiver is about to use.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchDir(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps a filesystem error from throwing out of the destructor; a
    // directory that cannot be removed does not change the outcome of the check.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// openvpn's credential file: the user name and the password, a line each.
// Nothing when neither is given; a line break in either would make the
// file say something else.
Result<std::optional<std::string>> openVPNCredentials(const std::string& user,
                                                      const std::string& password) {
  // Three outcomes: an empty optional when both are empty, an error when just one is given or
  // either has a line break, otherwise the file's text. User "u" with password "p" gives the four
  // bytes "u\np\n".
  if (user.empty() && password.empty()) return std::optional<std::string>();
  auto breaks = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
  if (user.empty() || password.empty() || breaks(user) || breaks(password)) {
    return fail("VPN_REQUIRED_INPUT_MISSING");
  }
  return std::optional<std::string>(user + "\n" + password + "\n");
}

// Restores a file to what it held before (or removes it when it was absent).
Status restoreFile(const std::string& path, const std::optional<std::string>& bytes) {
  if (!bytes) {
    auto st = base::removeFileAndSync(path);
    // A file that is already gone is the state wanted here, so it counts as success.
    if (!st && !st.error().isNotExist()) return st;
    return {};
  }
  return statefile::Bytes(path, *bytes, 0600);
}

std::optional<std::string> currentBytes(const std::string& path) {
  auto bytes = statefile::ReadBytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Runs before Create or Update changes a provider file or a stored record, so a refused
// configuration leaves the uplink's own files as they were. The scratch directory goes away on
// return, together with the copies of keys and credentials in it.
Status UplinkLifecycle::preflight(const Context& ctx, const std::string& name,
                                  const std::string& text, const Source& src,
                                  const Manual& manual) {
  // No tool checks a PPP file short of dialling; its parser already did.
  if (pppTransport(src.transport)) return {};
  VELMOR_ASSIGN_OR_RETURN(ScratchDir dir, ScratchDir::make(p_.stateRoot));
  // The file is called NAME.conf because wg-quick style tools take the interface name from the
  // file name and refuse other forms.
  std::string path = dir.path() + "/" + name + ".conf";
  if (src.transport == "openvpn") {
    // Checked as the unit will start it: in its provider form, with the
    // credential file it names.
    VELMOR_ASSIGN_OR_RETURN(
        auto credentials,
        openVPNCredentials(std::string(base::trimSpace(manual.username)), manual.password));
    // Stays empty without credentials, and openVPNProviderConfig is then given no credential file
    // to name; writeProvider's text is built by the same rule.
    std::string auth;
    if (credentials) {
      auth = dir.path() + "/" + name + ".auth";
      // kConfigReader ties the write to the 262144 bytes that trustedConfig accepts, so what is
      // stored here can also be read back under the same limit.
      VELMOR_TRY(statefile::Bytes(auth, *credentials, 0600, kConfigReader));
    }
    VELMOR_TRY(
        statefile::Bytes(path, openVPNProviderConfig(name, text, auth), 0600, kConfigReader));
    // openvpn reads the whole configuration before it acts on --show-tls, which prints the cipher
    // list and exits. An option it rejects is found without a connection being made.
    auto out = p_.runner->Run(ctx, src.tool, {"--config", path, "--show-tls"});
    if (out.error) return fail("VPN_CONFIG_PREFLIGHT_FAILED");
    return {};
  }
  VELMOR_TRY(statefile::Bytes(path, text, 0600, kConfigReader));
  // strip parses the file and prints it without the keys meant for the quick tool; it brings no
  // interface up. The printed text holds the private key and is not passed on in the error.
  auto out = p_.runner->Run(ctx, src.quick, {"strip", path});
  if (out.error) return fail("VPN_CONFIG_PREFLIGHT_FAILED");
  return {};
}

Result<std::string> UplinkLifecycle::writeOpenVPNAuth(const Record& r) const {
  VELMOR_ASSIGN_OR_RETURN(auto credentials, openVPNCredentials(r.authUsername, r.authPassword));
  std::string path = p_.store->authPath(r);
  if (!credentials) {
    // A rollback to a version without credentials takes the newer
    // version's file away again.
    auto st = base::removeFileAndSync(path);
    if (!st && !st.error().isNotExist()) return fail(st.error());
    return std::string();
  }
  VELMOR_TRY(statefile::Bytes(path, *credentials, 0600, kConfigReader));
  return path;
}

// Does not touch the unit or the record. Callers restart the unit where the new text must take
// effect, and call this again with the old record to undo it.
Status UplinkLifecycle::writeProvider(const Record& r) const {
  const Source* src = source(r.transport);
  if (!src) return {};
  VELMOR_TRY(ensureProviderDir(src->dir));
  if (r.transport != "openvpn")
    return statefile::Bytes(src->fileFor(r.name), r.config, 0600, kConfigReader);
  // The credential file goes first, so the configuration does not name a file that is still to be
  // written. It also stops a half-given pair of credentials before the configuration is replaced.
  VELMOR_TRY(writeOpenVPNAuth(r));
  return statefile::Bytes(src->fileFor(r.name), providerText(r), 0600, kConfigReader);
}

// The single source of the on-disk text for writing and for comparing. If the two differed,
// providerMatches would report a difference for a file that was just written.
std::string UplinkLifecycle::providerText(const Record& r) const {
  if (r.transport != "openvpn") return r.config;
  bool credentials = !r.authUsername.empty() || !r.authPassword.empty();
  return openVPNProviderConfig(r.name, r.config, credentials ? p_.store->authPath(r) : "");
}

bool UplinkLifecycle::providerMatches(const Record& r, const Source& src) const {
  // The file has to pass the trust rules as well as hold the same bytes: the right text in a
  // group-writable file counts as a mismatch.
  auto onDisk = trustedConfig(src.fileFor(r.name));
  if (!onDisk || *onDisk != providerText(r)) return false;
  if (r.transport != "openvpn") return true;
  auto credentials = openVPNCredentials(r.authUsername, r.authPassword);
  if (!credentials || !*credentials) return true;
  auto stored = statefile::ReadBytes(p_.store->authPath(r));
  return stored && *stored == **credentials;
}

Result<Input> completeEdit(const Record& old, Input input) {
  // Stored credentials are used only when both fields are empty, so a new user name is not paired
  // with the old password. It also means that leaving both blank cannot clear them.
  if (input.manual.username.empty() && input.manual.password.empty()) {
    input.manual.username = old.authUsername;
    input.manual.password = old.authPassword;
  }
  // From here on "current" is an ordinary text edit of the stored configuration. updatedRecord
  // notes the original method beforehand, since it is lost here.
  if (input.method == "current") {
    input.method = "text";
    input.configText = old.config;
  } else if (input.method == "text") {
    // A client that was shown masked secrets can send the text back unchanged; the masks are
    // replaced from the stored configuration of the same transport before parsing.
    VELMOR_ASSIGN_OR_RETURN(input.configText,
                            restoreMaskedSecrets(old.transport, input.configText, old.config));
  }
  return input;
}

// Looks once and does not wait, so a tunnel still connecting reads as inactive; waitTunnelRuntime
// repeats the look. The boot setting is read separately and does not depend on the address.
Runtime UplinkLifecycle::runtime(const Context& ctx, const Record& record) const {
  const Source* src = source(record.transport);
  if (!src) return {};
  std::string unit = src->unitFor(record.name);
  Runtime r;
  r.active = p_.units->active(ctx, unit);
  if (r.active && pppOrOpenVPN(record.transport)) {
    // Their units are active before the tunnel is: it runs once its
    // interface has an address beyond the link.
    auto out = p_.runner->Run(ctx, "ip", {"-j", "address", "show", "dev", record.name});
    auto links = out.ok() ? parseLinks(out.output) : std::nullopt;
    // A failed command, output that does not parse, a missing interface and one without a routable
    // address all mean not active.
    r.active = links && links->contains(record.name) && links->at(record.name).routable;
  }
  r.enabled = p_.units->enabled(ctx, unit);
  return r;
}

// Decodes the stored text as if it had just been entered and keeps only the resulting
// configuration; the other fields stay as stored. A record of a transport outside the list is
// returned untouched instead of failing.
Result<Record> UplinkLifecycle::normalizeManagedRecord(const Record& r) const {
  static const std::vector<std::string> kTransports = {"wireguard", "amneziawg", "amneziawgv3",
                                                       "openvpn",   "pptp",      "l2tp"};
  if (std::find(kTransports.begin(), kTransports.end(), r.transport) == kTransports.end()) return r;
  auto parsed = ParseInput(recordInput(r));
  if (!parsed) return fail("VPN_STATE_INVALID");
  Record out = r;
  out.config = std::move(parsed->config);
  return out;
}

Runtime UplinkLifecycle::waitTunnelRuntime(const Context& ctx, const Record& r) {
  Runtime rt = runtime(ctx, r);
  if (!pppOrOpenVPN(r.transport)) return rt;
  // The steady clock keeps the limit at 15 seconds when the system time is set meanwhile, which
  // can happen on a router once its network comes up.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!(rt.active && rt.enabled)) {
    if (std::chrono::steady_clock::now() >= until ||
        !ctx.sleepFor(std::chrono::milliseconds(200))) {
      // Reported as inactive on time-out or when the context ends, whatever the last look saw,
      // while the last boot setting is kept.
      return {false, rt.enabled};
    }
    rt = runtime(ctx, r);
  }
  return rt;
}

// Works on its own copy of the record and ignores a failed write, so that the caller can still
// report the failure that brought it here.
void UplinkLifecycle::rememberFailure(const std::string& code, Record r) {
  r.lastError = code;
  r.lastErrorAt = r.updatedAt = base::formatTimestamp(p_.now());
  (void)statefile::Write(p_.store->recordPath(r.transport, r.name), r);
}

Result<MutationResult> UplinkLifecycle::Create(const Context& ctx, const Input& input) {
  VELMOR_ASSIGN_OR_RETURN(ParsedInput parsed, ParseInput(input));
  if (!parsed.preview.requiredInputs.empty()) return fail("VPN_REQUIRED_INPUT_MISSING");
  if (p_.stateRoot.empty()) return fail("VPN_STATE_UNAVAILABLE");
  // Has to come before preflight, whose scratch directory is made inside the state tree.
  VELMOR_TRY(h_.init());
  const Preview& p = parsed.preview;
  if (!validNewName(p.name)) return fail("VPN_INVALID_NAME");
  const Source* src = source(p.transport);
  if (src) VELMOR_TRY(preflight(ctx, p.name, parsed.config, *src, input.manual));
  const std::string path = p_.store->recordPath(p.transport, p.name);
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link at the record's path also counts as
  // taken.
  if (::lstat(path.c_str(), &st) == 0) return fail("VPN_TUNNEL_EXISTS");
  // Only ENOENT proves that the name is free; after another error, such as a denied permission,
  // the write below might replace a record that could not be seen.
  if (errno != ENOENT) return fail(base::Error::fromErrno("stat", path, errno));
  VELMOR_TRY(h_.nameAvailable(ctx, p.name, p.transport, NewName::Uplink));
  if (src) {
    // A provider file or a running unit without a record belongs to a tunnel set up outside the
    // manager. Creating over it would overwrite its file and stop it; AdoptExisting is the way to
    // take it over.
    if (::lstat(src->fileFor(p.name).c_str(), &st) == 0 ||
        p_.units->active(ctx, src->unitFor(p.name))) {
      return fail("VPN_TUNNEL_EXISTS");
    }
  }
  Record r;
  r.name = p.name;
  r.transport = p.transport;
  r.method = p.method;
  r.config = parsed.config;
  r.createdAt = r.updatedAt = base::formatTimestamp(p_.now());
  r.routeAllTraffic = input.routeAllTraffic;
  // Trimmed as in preflight, so the stored pair is the one that was checked. The password is kept
  // as given, since spaces may be part of it.
  r.authUsername = std::string(base::trimSpace(input.manual.username));
  r.authPassword = input.manual.password;
  VELMOR_TRY(statefile::Write(path, r));
  base::Rollback rollback;
  // The provider file goes first: a crash in between leaves a record, from
  // which start-up writes the file again, never a file without a record
  // that would pass for somebody else's tunnel.
  rollback.onFailure([this, path, r](const Context&) -> Status {
    if (const Source* s = source(r.transport)) (void)base::removeFileAndSync(s->fileFor(r.name));
    if (r.transport == "openvpn") (void)base::removeFileAndSync(p_.store->authPath(r));
    (void)base::removeFileAndSync(path);
    return {};
  });
  VELMOR_TRY(writeProvider(r));
  if (src) {
    (void)p_.units->disableNow(ctx, src->unitFor(r.name));
    // The disable command's own status is ignored because the state observed afterwards decides. A
    // unit still active or enabled fails the creation, and the rollback removes the files.
    Runtime rt = runtime(ctx, r);
    if (rt.active || rt.enabled) return fail("VPN_DISABLE_FAILED");
  }
  // From here the new files stay; an earlier return after the rollback was armed takes them away
  // again.
  rollback.done();
  return result(r, "created", false, false);
}

// Apart from making the state tree, the record written at the end is the only change, so a failure
// before it has nothing to undo. The provider file is read but not rewritten.
Result<MutationResult> UplinkLifecycle::AdoptExisting(const Context& ctx,
                                                      std::string_view rawTransport,
                                                      std::string_view rawName) {
  std::string transport = base::toLower(base::trimSpace(rawTransport));
  std::string name(base::trimSpace(rawName));
  if (!validNewName(name)) return fail("VPN_INVALID_NAME");
  if (p_.stateRoot.empty()) return fail("VPN_STATE_UNAVAILABLE");
  VELMOR_TRY(h_.init());
  const std::string path = p_.store->recordPath(transport, name);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return fail("VPN_TUNNEL_EXISTS");
  if (errno != ENOENT) return fail(base::Error::fromErrno("stat", path, errno));
  VELMOR_TRY(h_.nameAvailable(ctx, name, transport, NewName::AdoptedUplink));
  const Source* src = source(transport);
  if (!src) return fail("VPN_ADAPTER_UNAVAILABLE");
  // A server's file shares the directory; it is the server's, not a tunnel
  // to take over.
  VELMOR_ASSIGN_OR_RETURN(auto servers, p_.servers->keys());
  // Server keys have the form "transport/name", which is why the transport was trimmed and put in
  // lower case above.
  if (servers.count(transport + "/" + name)) return fail("VPN_TUNNEL_EXISTS");
  auto text = trustedConfig(src->fileFor(name));
  if (!text) return fail("VPN_CONFIG_INVALID");
  Record r;
  r.name = name;
  r.transport = transport;
  r.method = "text";
  r.config = *text;
  auto parsed = ParseInput(recordInput(r));
  // A text that still needs something from the user cannot be adopted, as there is nobody to ask
  // for it here.
  if (!parsed || !parsed->preview.requiredInputs.empty()) return fail("VPN_CONFIG_INVALID");
  r.config = parsed->config;
  bool active = p_.units->active(ctx, src->unitFor(name));
  // The record follows the boot setting, not the running state: a unit that runs but is not
  // enabled is stored as disabled, while the result still reports it active.
  r.enabled = p_.units->enabled(ctx, src->unitFor(name));
  r.createdAt = r.updatedAt = base::formatTimestamp(p_.now());
  if (!statefile::Write(path, r)) return fail("VPN_STATE_WRITE_FAILED");
  return result(r, "adopted", active, r.enabled);
}

Status UplinkLifecycle::ReleaseAdoption(const Context& ctx, std::string_view transport,
                                        std::string_view name) {
  VELMOR_ASSIGN_OR_RETURN(Record r, p_.store->load(transport, name));
  const Source* src = source(r.transport);
  if (!src) return fail("VPN_ADAPTER_UNAVAILABLE");
  // The record is given up only while a trusted provider file remains; otherwise the manager's
  // copy of the configuration could be the last one.
  if (!trustedConfig(src->fileFor(r.name))) return fail("VPN_CONFIG_INVALID");
  // Routes go before the record, because their removal is driven by it. If it fails, the record is
  // still there and the release can be tried again.
  VELMOR_TRY(p_.routes->removeDefaultRoute(ctx, r));
  if (!base::removeFileAndSync(p_.store->recordPath(r.transport, r.name)))
    return fail("VPN_STATE_WRITE_FAILED");
  return {};
}

namespace {

// Tells Update whether the routes may stay in place across the restart. A new key with the same
// endpoint, allowed networks and route-all setting gives true. A record that does not decode gives
// false, which leads to the routes being rebuilt.
bool equivalentRouting(const Record& a, const Record& b) {
  auto decode = [](const Record& r) {
    Input in = recordInput(r);
    in.manual = {};
    return ParseInput(in);
  };
  auto pa = decode(a);
  auto pb = decode(b);
  return pa && pb && pa->preview.endpoint == pb->preview.endpoint &&
         pa->preview.allowedIPs == pb->preview.allowedIPs && a.routeAllTraffic == b.routeAllTraffic;
}

}  // namespace

Status UplinkLifecycle::rollbackUpdate(const Record& old, const Record& fresh) {
  // Starts from the background context, so that a cancelled or expired request cannot also cut its
  // own rollback short.
  Context ctx = Context::background().withTimeout(kUpdateRollbackTime);
  // The new version's routes go while its record is at hand; then file, prepared routes, restart
  // and active routes follow in the same order as in Update, with the old record.
  VELMOR_TRY(p_.routes->removeDefaultRoute(ctx, fresh));
  VELMOR_TRY(writeProvider(old));
  if (!old.enabled) return {};
  VELMOR_TRY(p_.routes->prepareDefaultRoute(ctx, old));
  const Source* src = source(old.transport);
  if (!src) return fail("VPN_ADAPTER_UNAVAILABLE");
  if (!p_.units->restart(ctx, src->unitFor(old.name))) return fail("VPN_LIFECYCLE_FAILED");
  if (!readyAfterStart(ctx, old)) return fail("VPN_TUNNEL_NOT_READY");
  return p_.routes->activateDefaultRoute(ctx, old);
}

Status UplinkLifecycle::reapplyRoutes(const Record& r) {
  // A half-removed route set leaves a running uplink with some of its
  // networks, or a route-all uplink without its default route, sending
  // that traffic around the tunnel. The route state file is still there
  // (it goes last), so applying it again restores what was removed.
  Context ctx = Context::background().withTimeout(kUpdateRollbackTime);
  // Preparing and activating are both needed, in this order; activation is not tried when
  // preparation failed.
  if (!p_.routes->prepareDefaultRoute(ctx, r) || !p_.routes->activateDefaultRoute(ctx, r))
    return fail("VPN_ROLLBACK_FAILED");
  return {};
}

bool UplinkLifecycle::readyAfterStart(const Context& ctx, const Record& r) {
  Runtime rt = runtime(ctx, r);
  // Transports that are up as soon as their unit is are judged by the first look; only the slow
  // ones get the further 15 seconds.
  if (pppOrOpenVPN(r.transport) && !(rt.active && rt.enabled)) rt = waitTunnelRuntime(ctx, r);
  return rt.active && rt.enabled;
}

Result<Record> UplinkLifecycle::updatedRecord(const Record& old, const Input& raw) {
  // Name and transport locate the record, the provider file and the unit, so a change would leave
  // the old ones behind. The name is compared after trimming and with its case, the transport
  // without: " WireGuard " matches "wireguard".
  if (std::string(base::trimSpace(raw.name)) != old.name ||
      base::toLower(base::trimSpace(raw.transport)) != old.transport) {
    return fail("VPN_IDENTITY_IMMUTABLE");
  }
  const bool keepMethod = raw.method == "current";
  VELMOR_ASSIGN_OR_RETURN(Input input, completeEdit(old, raw));
  VELMOR_ASSIGN_OR_RETURN(ParsedInput parsed, ParseInput(input));
  if (!parsed.preview.requiredInputs.empty()) return fail("VPN_REQUIRED_INPUT_MISSING");
  // Starting from the old record keeps what an edit does not change, such as the creation time,
  // the enabled flag and the route-all setting; a route-all value in the input has no effect here.
  Record r = old;
  if (!keepMethod) r.method = parsed.preview.method;
  r.config = std::move(parsed.config);
  r.authUsername = std::string(base::trimSpace(input.manual.username));
  r.authPassword = input.manual.password;
  r.lastError.clear();
  r.lastErrorAt.clear();
  r.updatedAt = base::formatTimestamp(p_.now());
  return r;
}

Result<MutationResult> UplinkLifecycle::Update(const Context& ctx, std::string_view transport,
                                               std::string_view name, const Input& input) {
  VELMOR_ASSIGN_OR_RETURN(Record old, p_.store->load(transport, name));
  VELMOR_ASSIGN_OR_RETURN(Record fresh, updatedRecord(old, input));
  const Source* src = source(old.transport);
  if (src) {
    Manual manual;
    manual.username = fresh.authUsername;
    manual.password = fresh.authPassword;
    // The check uses the completed record, with masks and left-out credentials filled in, so it
    // tests what will be written.
    VELMOR_TRY(preflight(ctx, fresh.name, fresh.config, *src, manual));
  }
  const std::string path = p_.store->recordPath(old.transport, old.name);
  // For a disabled uplink only the files change: no restart, no routes. The provider file is
  // written before the record, and either failure writes the old provider files again.
  if (!old.enabled) {
    // A provider file refused after the credential file was written leaves
    // the new credentials beside the old configuration.
    if (auto st = writeProvider(fresh); !st) {
      (void)writeProvider(old);
      return fail(st.error());
    }
    if (!statefile::Write(path, fresh)) {
      (void)writeProvider(old);
      return fail("VPN_STATE_WRITE_FAILED");
    }
    return result(fresh, "updated", false, false);
  }
  if (!src) return fail("VPN_ADAPTER_UNAVAILABLE");
  Runtime before = runtime(ctx, old);
  // The rollback works by bringing the old tunnel back up, so the update starts only from one that
  // is up and enabled at boot.
  if (!before.active || !before.enabled) return fail("VPN_LIFECYCLE_FAILED");
  bool sameRouting = equivalentRouting(old, fresh);
  if (!sameRouting) {
    // The old routes are removed while the old tunnel still runs and nothing else has changed, so
    // a failure here needs only the routes put back. If that fails too, its error replaces the
    // first one.
    if (auto st = p_.routes->removeDefaultRoute(ctx, old); !st) {
      VELMOR_TRY(reapplyRoutes(old));
      return fail(st.error());
    }
  }
  // Gathered in one function so that a failure at whichever step leads to the same rollback. The
  // record comes last: until the new tunnel is ready and its routes are active, the stored record
  // is still the old one.
  auto steps = [&]() -> Status {
    VELMOR_TRY(writeProvider(fresh));
    if (!sameRouting) VELMOR_TRY(p_.routes->prepareDefaultRoute(ctx, fresh));
    if (!p_.units->restart(ctx, src->unitFor(fresh.name))) {
      return fail("VPN_LIFECYCLE_FAILED");
    }
    if (!readyAfterStart(ctx, fresh)) return fail("VPN_TUNNEL_NOT_READY");
    VELMOR_TRY(p_.routes->activateDefaultRoute(ctx, fresh));
    if (!statefile::Write(path, fresh)) return fail("VPN_STATE_WRITE_FAILED");
    return {};
  };
  if (auto st = steps(); !st) {
    // A failed rollback hides the step's own error, because the uplink may then be in neither the
    // old nor the new state.
    if (!rollbackUpdate(old, fresh)) return fail("VPN_ROLLBACK_FAILED");
    return fail(st.error());
  }
  return result(fresh, "updated", true, true);
}

// Removes routes, provider file, credential file and record, in that order. The record goes last,
// so an interrupted deletion leaves an uplink that is still known and can be deleted again. The
// bytes of each file are kept in memory to put back what was already removed.
Result<MutationResult> UplinkLifecycle::Delete(const Context& ctx, std::string_view transport,
                                               std::string_view name) {
  VELMOR_ASSIGN_OR_RETURN(Record r, p_.store->load(transport, name));
  Runtime rt = runtime(ctx, r);
  if (r.enabled || rt.active || rt.enabled) return fail("VPN_TUNNEL_ACTIVE");
  VELMOR_TRY(p_.routes->removeDefaultRoute(ctx, r));
  const std::string recordFile = p_.store->recordPath(r.transport, r.name);
  std::optional<std::string> provider;
  std::string providerPath;
  if (const Source* src = source(r.transport)) {
    providerPath = src->fileFor(r.name);
    auto bytes = trustedConfig(providerPath);
    // A missing provider file is fine, as there is less to delete; one that fails the trust rules
    // is left alone and stops the deletion.
    if (!bytes && !bytes.error().isNotExist()) return fail(bytes.error());
    if (bytes) {
      provider = std::move(*bytes);
      if (!base::removeFileAndSync(providerPath)) {
        // A failed removal may still have taken the file away, so its bytes are written back
        // before the failure is reported.
        if (!statefile::Bytes(providerPath, *provider, 0600, kConfigReader))
          return fail("VPN_ROLLBACK_FAILED");
        return fail("VPN_DELETE_FAILED");
      }
    }
  }
  const std::string authFile = p_.store->authPath(r);
  std::optional<std::string> auth;
  if (r.transport == "openvpn") {
    // Held to the provider file's rules: a credential file that is there
    // but not ours to trust stops the deletion rather than staying behind
    // without its uplink.
    auto bytes = trustedConfig(authFile);
    if (!bytes && !bytes.error().isNotExist()) {
      // The provider file is already gone at this point and has to return, or the uplink would
      // keep its record without a configuration on disk.
      if (provider && !statefile::Bytes(providerPath, *provider, 0600, kConfigReader))
        return fail("VPN_ROLLBACK_FAILED");
      return fail(bytes.error());
    }
    if (bytes) auth = std::move(*bytes);
    if (auth && !base::removeFileAndSync(authFile)) {
      bool restored = restoreFile(authFile, auth).has_value();
      // The write stands before "&& restored" so that it runs even when the credential file could
      // not be restored; the other order would skip it.
      if (provider)
        restored =
            statefile::Bytes(providerPath, *provider, 0600, kConfigReader).has_value() && restored;
      return fail(restored ? "VPN_DELETE_FAILED" : "VPN_ROLLBACK_FAILED");
    }
  }
  // Read before the removal, since afterwards there would be nothing left to restore from.
  std::optional<std::string> recordBytes = currentBytes(recordFile);
  if (!base::removeFileAndSync(recordFile)) {
    bool restored = restoreFile(recordFile, recordBytes).has_value();
    if (provider)
      restored =
          statefile::Bytes(providerPath, *provider, 0600, kConfigReader).has_value() && restored;
    if (auth)
      restored = statefile::Bytes(authFile, *auth, 0600, kConfigReader).has_value() && restored;
    return fail(restored ? "VPN_DELETE_FAILED" : "VPN_ROLLBACK_FAILED");
  }
  return result(r, "deleted", false, false);
}

}  // namespace velmor::vpn
