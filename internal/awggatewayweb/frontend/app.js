// The console's browser application. Everything is rendered here from the
// JSON the console and the daemon answer; the page never evaluates HTML it
// received, so names typed by an administrator can never become markup.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const NAME_RE = /^[A-Za-z0-9_.-]{1,15}$/;
  const POLL_MS = 10000;
  const NOTICE_MS = 5000;

  // Texts for the codes an administrator meets most, so that they read well
  // even when a locale file lacks them.
  const BUILTIN_ERRORS = {
    BAD_REQUEST: "Invalid request.",
    VPN_INVALID_NAME: "The name is invalid.",
    VPN_SERVER_NETWORK_INVALID: "The server address and client network must describe the same IPv4 network.",
    VPN_SERVER_LISTEN_CONFLICT: "This UDP port is already in use.",
    VPN_SERVER_ENDPOINT_REQUIRED: "Specify a public endpoint with a port.",
    AWG_GATEWAY_EGRESS_INVALID: "Select system routes or an active AWG uplink.",
    VPN_SERVER_CLIENT_EXISTS: "This client name is already used.",
    VPN_SERVER_ACTIVE: "Disable the server before deletion.",
    AUTHENTICATION_REQUIRED: "Sign in again.",
  };

  const state = {
    manifest: null,
    locale: "en",
    texts: {},
    status: null,
    session: null,
    signedIn: false,
    foreground: 0,
    polling: false,
    busyDepth: 0,
    focusBefore: null,
    clientsOf: null, // {name, transport}
    clients: [],
    editingUplink: null, // {name, transport}
    editingServer: null, // {name, transport}
    uplinkChecked: false,
    serverChecked: false,
    portTyped: false,
    exportView: null, // {server, client, config, link, qrUrl, qrBlob, qrError}
    exportSeq: 0,
    checkResult: null, // {id, key, extra}: the check line of the open form
    noticeTimer: 0,
    shownErrors: new Set(), // forms whose validation message is on screen
  };

  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  function t(key) {
    return has(state.texts, key) ? state.texts[key] : key;
  }

  function errorText(code) {
    if (has(state.texts, code)) return state.texts[code];
    if (has(BUILTIN_ERRORS, code)) return BUILTIN_ERRORS[code];
    return `${t("error_default")} ${code}`;
  }

  // ---- requests ----------------------------------------------------------

  class ApiError extends Error {
    constructor(code, status, detail) {
      super(code);
      this.code = code;
      this.status = status;
      this.detail = detail;
    }
  }

  async function request(method, path, body) {
    const init = {
      method,
      cache: "no-store",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
    };
    if (body !== undefined) init.body = JSON.stringify(body);
    let reply;
    try {
      reply = await fetch(path, init);
    } catch {
      throw new ApiError("error_default", 0, {});
    }
    let data = null;
    try {
      data = await reply.json();
    } catch {
      data = null;
    }
    if (!reply.ok) {
      const detail = data && typeof data.error === "object" && data.error ? data.error : {};
      const code = typeof detail.code === "string" && detail.code ? detail.code : "error_default";
      throw new ApiError(code, reply.status, detail);
    }
    return data || {};
  }

  // ---- small DOM helpers -------------------------------------------------

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === "text") node.textContent = value;
      else if (key === "class") node.className = value;
      else if (key === "dataset") Object.assign(node.dataset, value);
      else if (key === "onclick") node.addEventListener("click", value);
      else if (value === true) node.setAttribute(key, "");
      else node.setAttribute(key, value);
    }
    for (const child of children) if (child) node.append(child);
    return node;
  }

  function button(label, action, handler, extra) {
    return el("button", { type: "button", text: label, dataset: { action }, onclick: handler, ...extra });
  }

  function show(node, visible) {
    node.hidden = !visible;
  }

  // The notice is a popover so that it shows above an open modal dialog too
  // (both live in the top layer; the one shown last is on top).
  function notice(text) {
    const line = $("notice");
    clearTimeout(state.noticeTimer);
    line.textContent = text;
    show(line, true);
    if (line.showPopover) {
      if (line.matches(":popover-open")) line.hidePopover();
      line.showPopover();
    }
    state.noticeTimer = setTimeout(() => {
      show(line, false);
      if (line.hidePopover && line.matches(":popover-open")) line.hidePopover();
    }, NOTICE_MS);
  }

  // ---- busy overlay and user actions -------------------------------------

  // The overlay stops the mouse; inert stops the keyboard, so that Enter
  // cannot send a form twice or edit it while its check is on the way.
  function block(on) {
    for (const part of document.querySelectorAll("body > header, body > main")) part.inert = on;
    document.querySelector("main").setAttribute("aria-busy", String(on));
    show($("busy"), on);
  }

  async function busy(work) {
    if (state.busyDepth++ === 0) {
      state.focusBefore = document.activeElement;
      block(true);
    }
    try {
      return await work();
    } finally {
      if (--state.busyDepth === 0) {
        block(false);
        const before = state.focusBefore;
        state.focusBefore = null;
        if (before && before.isConnected && document.activeElement === document.body && !$("export-dialog").open) {
          before.focus();
        }
      }
    }
  }

  // Every user-started call raises the foreground counter, so that a status
  // poll already in flight knows its snapshot may be older than the change.
  async function action(work) {
    state.foreground++;
    return busy(async () => {
      try {
        await work();
      } catch (error) {
        if (!(error instanceof ApiError)) throw error;
        notice(errorText(error.code));
      }
    });
  }

  // ---- locale ------------------------------------------------------------

  async function loadLocale(wanted) {
    if (!state.manifest) state.manifest = await request("GET", "/locales/index.json");
    const listed = (state.manifest.locales || []).map((l) => l.id);
    const id = listed.includes(wanted) ? wanted : state.manifest.default || "en";
    state.texts = await request("GET", `/locales/${id}.json`);
    state.locale = id;
    document.documentElement.lang = id;
    try {
      localStorage.setItem("awg_locale", id);
    } catch {
      // Storage may be switched off; the choice then lasts for this page.
    }
    const select = $("language");
    select.replaceChildren(
      ...(state.manifest.locales || []).map((l) => el("option", { value: l.id, text: l.label, selected: l.id === id })),
    );
    applyTexts();
  }

  function applyTexts() {
    for (const node of document.querySelectorAll("[data-i18n]")) node.textContent = t(node.dataset.i18n);
    for (const node of document.querySelectorAll("[data-i18n-title]")) {
      node.title = t(node.dataset.i18nTitle);
      node.setAttribute("aria-label", t(node.dataset.i18nTitle));
    }
    for (const node of document.querySelectorAll(".required-msg")) node.textContent = t("field_required");
    renderTitles();
    if (state.status) renderAll();
    if (state.shownErrors.has("uplink")) validateUplinkForm(true);
    if (state.shownErrors.has("server")) validateServerForm(true);
    if (state.clientsOf) renderClients();
    renderCheckResult();
    if (!$("server-form").hidden) {
      const egress = $("server-egress").value;
      fillEgress(egress);
    }
    if (state.exportView) renderExport();
    document.dispatchEvent(new Event("awg:texts"));
  }

  function renderTitles() {
    $("uplink-form-title").textContent = state.editingUplink
      ? `${t("edit_uplink")}: ${state.editingUplink.name}`
      : t("new_uplink");
    $("uplink-save").textContent = state.editingUplink ? t("save_changes") : t("create_uplink");
    $("server-form-title").textContent = state.editingServer
      ? `${t("edit_server")}: ${state.editingServer.name}`
      : t("new_server");
    $("server-save").textContent = state.editingServer ? t("save_changes") : t("create_server");
    if (state.clientsOf) $("clients-title").textContent = `${t("clients")}: ${state.clientsOf.name}`;
    const config = $("server-config-panel");
    if (config.dataset.server) $("server-config-title").textContent = `${t("server_configuration")}: ${config.dataset.server}`;
    const view = state.exportView;
    if (view) $("export-title").textContent = `${t("client_configuration")}: ${view.server} / ${view.client}`;
  }

  // ---- sign-in, session and refresh ---------------------------------------

  function showLogin() {
    state.signedIn = false;
    state.status = null;
    closeExport();
    closePanels();
    for (const id of ["current-password", "new-password", "repeat-password"]) $(id).value = "";
    show($("app"), false);
    show($("logout"), false);
    show($("login-card"), true);
    $("login-password").focus();
  }

  function showApp() {
    state.signedIn = true;
    show($("login-card"), false);
    show($("app"), true);
    show($("logout"), true);
    show($("password-warning"), Boolean(state.session && state.session.must_change_password));
  }

  // Whether the page now shows a fresh picture.
  async function refresh() {
    return busy(async () => {
      try {
        state.status = await request("GET", "/api/status");
        state.session = await request("GET", "/api/session");
      } catch (error) {
        if (!(error instanceof ApiError)) throw error;
        if (error.status === 401) {
          showLogin();
          return false;
        }
        notice(errorText(error.code));
        if (!state.signedIn) await signedInWithoutStatus();
        return false;
      }
      showApp();
      renderAll();
      return true;
    });
  }

  // The daemon may be away while the console still knows the session: the
  // page then opens with its notice instead of a blank screen.
  async function signedInWithoutStatus() {
    try {
      state.session = await request("GET", "/api/session");
      showApp();
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) showLogin();
    }
  }

  async function poll() {
    if (state.polling || !state.signedIn || !$("busy").hidden) return;
    state.polling = true;
    const started = state.foreground;
    try {
      const status = await request("GET", "/api/status");
      if (started !== state.foreground || $("app").hidden) return;
      state.status = status;
      renderLists();
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) showLogin();
    } finally {
      state.polling = false;
    }
  }

  async function login(event) {
    event.preventDefault();
    const field = $("login-password");
    await action(async () => {
      await request("POST", "/login", { username: "velmor", password: field.value });
      field.value = "";
      await refresh();
    });
  }

  async function logout() {
    await action(async () => {
      await request("POST", "/logout", {});
      closeExport();
      location.reload();
    });
  }

  // ---- rendering ---------------------------------------------------------

  function renderAll() {
    renderLists();
    renderTitles();
  }

  // The button that had the focus, by its card and action, so that a poll
  // rebuilding the cards does not throw a keyboard user back to the top.
  function focusedCardButton() {
    const focused = document.activeElement;
    if (!focused || !focused.dataset || !focused.dataset.action) return null;
    const card = focused.closest("article[data-name]");
    if (!card || !card.parentElement || !card.parentElement.id) return null;
    return { list: card.parentElement.id, name: card.dataset.name, transport: card.dataset.transport, action: focused.dataset.action };
  }

  function refocus(where) {
    if (!where) return;
    const card = [...$(where.list).querySelectorAll("article[data-name]")].find(
      (a) => a.dataset.name === where.name && a.dataset.transport === where.transport,
    );
    const again = card && [...card.querySelectorAll("button[data-action]")].find((b) => b.dataset.action === where.action);
    if (again && !again.disabled) again.focus();
  }

  function renderLists() {
    const where = focusedCardButton();
    performance.mark("status-render-start");
    renderUplinks();
    renderServers();
    refocus(where);
    performance.mark("status-render-end");
    performance.measure("status-render", "status-render-start", "status-render-end");
  }

  const routesOf = () => (state.status && state.status.routes) || {};

  function uplinkLabel(value) {
    if (value === "@system") return t("system_routes");
    if (value.startsWith("@system:")) return value.slice("@system:".length);
    return value;
  }

  function healthOf(uplink) {
    const health = ((state.status || {}).uplink_health || {})[uplink.name];
    if (health) return health;
    return uplink.active ? "degraded" : "disabled";
  }

  const protocolLabel = (transport) => (transport === "amneziawgv3" ? "AmneziaWG V3" : "AmneziaWG V2");

  function fact(label, value, cls) {
    return el("div", { class: "fact" }, el("span", { class: "fact-label", text: label }), el("span", { class: cls, text: value }));
  }

  function stateBadge(ok, text) {
    return el("span", { class: `state ${ok ? "ok" : "bad"}`, text });
  }

  function renderUplinks() {
    const status = state.status;
    const routes = Object.values(routesOf());
    const systemCards = (status.system_uplinks || []).map((uplink) => {
      const egress = `@system:${uplink.name}`;
      const used = routes.some((r) => r.egress_interface === egress || r.preferred_egress_interface === egress);
      return el(
        "article",
        { class: "card item", dataset: { name: uplink.name, transport: "system" } },
        el("div", { class: "item-head" }, el("h3", { text: uplink.name }), el("span", { class: "tag", text: t("system_routes") })),
        el("p", { class: "hint", text: t("system_uplink_saved_hint") }),
        el(
          "div",
          { class: "actions" },
          button(t("delete"), "delete", () => deleteUplink(uplink.name, "system"), { class: "danger", disabled: used }),
        ),
      );
    });
    $("system-uplinks").replaceChildren(...systemCards);

    const tunnels = status.uplinks || [];
    const cards = tunnels.map((uplink) => {
      const health = healthOf(uplink);
      const addresses = (uplink.addresses || []).join(", ") || "—";
      const buttons = uplink.managed
        ? [
            button(t("edit"), "edit", () => editUplink(uplink.name, uplink.transport)),
            button(uplink.active ? t("disable") : t("enable"), "toggle", () =>
              toggleUplink(uplink.name, uplink.transport, !uplink.active),
            ),
            button(t("delete"), "delete", () => deleteUplink(uplink.name, uplink.transport), {
              class: "danger",
              disabled: uplink.active,
            }),
          ]
        : [button(t("adopt_and_edit"), "adopt", () => adoptUplink(uplink.name, uplink.transport))];
      return el(
        "article",
        { class: "card item", dataset: { name: uplink.name, transport: uplink.transport } },
        el(
          "div",
          { class: "item-head" },
          el("h3", { text: uplink.name }),
          el("span", { class: "tag", text: protocolLabel(uplink.transport) }),
          el("span", { class: "tag", text: uplink.managed ? t("managed") : t("unmanaged") }),
          stateBadge(health === "ready", t(health)),
        ),
        el(
          "div",
          { class: "facts" },
          fact(t("addresses"), addresses, "addresses"),
          fact(t("endpoint"), uplink.endpoint || "—", "endpoint"),
        ),
        el("div", { class: "actions" }, ...buttons),
      );
    });
    if (cards.length === 0 && systemCards.length === 0) cards.push(el("p", { class: "empty", text: t("no_uplinks") }));
    $("tunnel-uplinks").replaceChildren(...cards);
  }

  function renderServers() {
    const routes = routesOf();
    const cards = (state.status.servers || []).map((server) => {
      const route = routes[server.name] || {};
      const assigned = route.preferred_egress_interface || route.egress_interface || "";
      const inUse = route.egress_interface || "";
      const mode = route.access_mode === "corporate" ? "server_type_corporate" : "server_type_client";
      const facts = [
        fact(t("listen_address"), `${server.listen_address}:${server.listen_port}`, "listen"),
        fact(t("clients"), String(server.clients_total ?? 0), "clients-count"),
        fact(t("assigned_uplink"), assigned ? uplinkLabel(assigned) : "—", "uplink"),
      ];
      if (inUse && inUse !== assigned) facts.push(fact(t("active_uplink"), uplinkLabel(inUse), "active-uplink"));
      return el(
        "article",
        { class: "card item", dataset: { name: server.name, transport: server.transport } },
        el(
          "div",
          { class: "item-head" },
          el("h3", { text: server.name }),
          el("span", { class: "tag", text: protocolLabel(server.transport) }),
          el("span", { class: "tag", text: t(mode) }),
          stateBadge(server.active, server.active ? t("active") : t("inactive")),
        ),
        el("div", { class: "facts" }, ...facts),
        el(
          "div",
          { class: "actions" },
          button(t("clients"), "clients", () => openClients(server.name, server.transport)),
          button(t("edit"), "edit", () => editServer(server.name)),
          button(t("configuration"), "configuration", () => showServerConfiguration(server.name, server.transport)),
          button(server.active ? t("disable") : t("enable"), "toggle", () => toggleServer(server.name, !server.active)),
          button(t("delete"), "delete", () => deleteServer(server.name), { class: "danger", disabled: server.active }),
        ),
      );
    });
    if (cards.length === 0) cards.push(el("p", { class: "empty", text: t("no_servers") }));
    $("server-list").replaceChildren(...cards);
  }

  // A change went through: its own follow-up, then the fresh picture.
  async function changed(followUp) {
    try {
      if (followUp) await followUp();
    } finally {
      // The change itself went through: the lists must show it even when
      // its follow-up failed.
      if (await refresh()) notice(t("created"));
    }
  }

  // ---- uplinks -----------------------------------------------------------

  // Providers hand out either the configuration text or a vpn:// link; the
  // one field takes both and tells the daemon which it got.
  const isShareLink = (text) => /^vpn:\/\//i.test(text.trim());

  function uplinkInput() {
    const transport = $("uplink-type").value;
    const text = transport === "system" ? "" : $("uplink-config").value;
    const input = { name: $("uplink-name").value.trim(), transport, method: "text", config_text: text, route_all_traffic: false };
    if (isShareLink(text)) {
      input.method = "vpn_url";
      input.vpn_uri = text.trim();
      delete input.config_text;
    }
    if (state.editingUplink) {
      input.current_name = state.editingUplink.name;
      input.current_transport = state.editingUplink.transport;
    }
    return input;
  }

  function validName(name) {
    return NAME_RE.test(name) && name !== "." && name !== "..";
  }

  function formError(form, id, messages, showIt) {
    const line = $(id);
    if (messages.length && showIt) {
      line.textContent = messages.join(" ");
      show(line, true);
      state.shownErrors.add(form);
    } else {
      show(line, false);
      state.shownErrors.delete(form);
    }
    return messages.length === 0;
  }

  function validateUplinkForm(showIt) {
    const input = uplinkInput();
    const messages = [];
    if (!validName(input.name)) messages.push(`${t("name")}: ${t("name_hint")}`);
    const text = input.config_text || "";
    if (input.transport !== "system" && !input.vpn_uri && !(text.includes("[Interface]") && text.includes("[Peer]"))) {
      messages.push(t("uplink_config_invalid"));
    }
    return formError("uplink", "uplink-form-error", messages, showIt);
  }

  function closePanels() {
    for (const id of ["uplink-form", "server-form", "clients-panel", "server-config-panel"]) show($(id), false);
    state.editingUplink = null;
    state.editingServer = null;
    state.clientsOf = null;
    delete $("server-config-panel").dataset.server;
    $("server-config").value = "";
    $("uplink-config").value = "";
    for (const id of ["uplink-form-error", "server-form-error", "uplink-check-result", "server-check-result"]) show($(id), false);
    state.checkResult = null;
    state.shownErrors.clear();
  }

  function uplinkTypeChanged() {
    const system = $("uplink-type").value === "system";
    show($("uplink-config-block"), !system);
    show($("uplink-check"), !system);
    show($("uplink-system-hint"), system);
    uplinkEdited();
  }

  function renderCheckResult() {
    const result = state.checkResult;
    if (!result) return;
    $(result.id).textContent = result.extra ? `${t(result.key)} ${result.extra}` : t(result.key);
    show($(result.id), true);
  }

  function uplinkEdited() {
    state.uplinkChecked = false;
    state.checkResult = null;
    show($("uplink-check-result"), false);
    // A system uplink has nothing to check: its name is all there is.
    $("uplink-save").disabled = $("uplink-type").value !== "system";
    if (state.shownErrors.has("uplink")) validateUplinkForm(true);
  }

  function openUplinkForm(editing, config) {
    closePanels();
    state.editingUplink = editing;
    resetRequired($("uplink-form"));
    $("uplink-name").value = editing ? editing.name : "";
    $("uplink-type").value = editing ? editing.transport : "amneziawgv3";
    $("uplink-config").value = config || "";
    $("uplink-name").readOnly = Boolean(editing);
    $("uplink-type").disabled = Boolean(editing);
    uplinkTypeChanged();
    renderTitles();
    show($("uplink-form"), true);
    $(editing ? "uplink-config" : "uplink-name").focus();
  }

  async function checkUplink() {
    if (!validateUplinkForm(true)) return;
    await action(async () => {
      const reply = await request("POST", "/api/uplinks/preview", uplinkInput());
      state.checkResult = { id: "uplink-check-result", key: "configuration_valid_uplink", extra: reply.endpoint || "—" };
      renderCheckResult();
      state.uplinkChecked = true;
      $("uplink-save").disabled = false;
    });
  }

  async function saveUplink(event) {
    event.preventDefault();
    const input = uplinkInput();
    if (!validateUplinkForm(true)) return;
    if (input.transport !== "system" && !state.uplinkChecked) return;
    const path = state.editingUplink ? "/api/uplinks/update" : "/api/uplinks/create";
    await action(async () => {
      await request("POST", path, input);
      await changed(() => closePanels());
    });
  }

  async function editUplink(name, transport) {
    await action(async () => {
      const reply = await request("POST", "/api/uplinks/details", { name, transport });
      openUplinkForm({ name, transport }, reply.config || "");
    });
  }

  async function adoptUplink(name, transport) {
    if (!confirm(t("confirm_adopt_uplink"))) return;
    await action(async () => {
      await request("POST", "/api/uplinks/adopt", { name, transport, confirm: true });
      await refresh();
      const reply = await request("POST", "/api/uplinks/details", { name, transport });
      openUplinkForm({ name, transport }, reply.config || "");
    });
  }

  async function toggleUplink(name, transport, enabled) {
    await action(async () => {
      await request("POST", "/api/uplinks/toggle", { name, transport, enabled });
      await changed();
    });
  }

  async function deleteUplink(name, transport) {
    if (!confirm(t("confirm_delete_uplink"))) return;
    await action(async () => {
      await request("POST", "/api/uplinks/delete", { name, transport, confirm: true });
      await changed();
    });
  }

  // ---- IPv4 arithmetic for the server form -------------------------------

  function ipv4(text) {
    const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(text);
    if (!m) return null;
    const parts = m.slice(1).map(Number);
    if (parts.some((n) => n > 255)) return null;
    return ((parts[0] * 256 + parts[1]) * 256 + parts[2]) * 256 + parts[3];
  }

  // The range an address with a prefix belongs to; IPv6 and bad text give
  // null and are left out of overlap checks.
  function ipv4Range(text) {
    const pieces = String(text).trim().split("/");
    if (pieces.length > 2) return null;
    const address = ipv4(pieces[0]);
    if (address === null) return null;
    let bits = 32;
    if (pieces.length === 2) {
      if (!/^\d{1,2}$/.test(pieces[1])) return null;
      bits = Number(pieces[1]);
      if (bits > 32) return null;
    }
    const size = 2 ** (32 - bits);
    const start = Math.floor(address / size) * size;
    return { start, end: start + size - 1 };
  }

  const overlaps = (a, b) => a.start <= b.end && b.start <= a.end;

  function validPushRoute(text) {
    const m = /^(\d{1,3}(?:\.\d{1,3}){3})\/(\d{1,2})$/.exec(text);
    return Boolean(m) && ipv4(m[1]) !== null && Number(m[2]) <= 32;
  }

  // ---- servers -----------------------------------------------------------

  function pushRouteRows() {
    return [...$("push-routes").querySelectorAll("input")].map((input) => input.value.trim());
  }

  function addPushRoute(value) {
    const field = el("input", {
      value,
      autocomplete: "off",
      spellcheck: "false",
      "aria-label": t("push_routes"),
      placeholder: "0.0.0.0/0",
    });
    field.value = value;
    const row = el("div", { class: "route-row" }, field);
    row.append(
      el("button", {
        type: "button",
        class: "small ghost",
        text: t("remove"),
        "data-i18n": "remove",
        onclick: () => {
          row.remove();
          serverEdited();
        },
      }),
    );
    $("push-routes").append(row);
  }

  function serverInput() {
    const corporate = $("server-type").value === "corporate";
    // A stored server may carry several DNS servers; the field shows them
    // joined, so it must give them back one by one.
    const dns = $("server-dns").value.split(/[\s,]+/).filter(Boolean);
    const input = {
      name: $("server-name").value.trim(),
      transport: $("server-protocol").value,
      access_mode: corporate ? "corporate" : "client",
      push_routes: corporate ? pushRouteRows().filter((r) => r !== "") : [],
      listen_address: $("server-listen-address").value,
      listen_port: Number($("server-listen-port").value),
      wan_interfaces: [],
      server_address: $("server-address").value.trim(),
      client_network: $("server-network").value.trim(),
      dns,
      published_endpoint: $("server-endpoint").value.trim(),
      access_destinations: [],
      internet_access: false,
      client_isolation: $("server-isolation").checked,
      egress_interface: $("server-egress").value,
    };
    if (state.editingServer) {
      input.current_name = state.editingServer.name;
      input.current_transport = state.editingServer.transport;
    }
    return input;
  }

  const labelOf = (id) => document.querySelector(`label[for="${id}"]`).textContent;

  function networkOverlap(network) {
    const range = ipv4Range(network);
    if (!range) return false;
    const own = state.editingServer ? state.editingServer.name : null;
    const status = state.status || {};
    for (const server of status.servers || []) {
      if (server.name === own) continue;
      const other = ipv4Range(server.client_network);
      if (other && overlaps(range, other)) return true;
    }
    for (const iface of status.interfaces || []) {
      if (iface.name === own) continue;
      for (const address of iface.addresses || []) {
        const other = ipv4Range(address);
        if (other && overlaps(range, other)) return true;
      }
    }
    return false;
  }

  function validateServerForm(showIt) {
    const input = serverInput();
    const messages = [];
    const cidrForm = /^\d{1,3}(?:\.\d{1,3}){3}\/\d{1,2}$/;
    if (!validName(input.name)) messages.push(`${labelOf("server-name")}: ${t("name_hint")}`);
    if (!input.listen_address) messages.push(labelOf("server-listen-address"));
    if (!Number.isInteger(input.listen_port) || input.listen_port < 1 || input.listen_port > 65535) {
      messages.push(labelOf("server-listen-port"));
    }
    if (!/^.+:[0-9]{1,5}$/.test(input.published_endpoint)) messages.push(labelOf("server-endpoint"));
    if (!cidrForm.test(input.server_address)) messages.push(labelOf("server-address"));
    if (!cidrForm.test(input.client_network)) messages.push(labelOf("server-network"));
    else if (networkOverlap(input.client_network)) messages.push(errorText("VPN_SERVER_NETWORK_OVERLAP"));
    if (!input.egress_interface) messages.push(labelOf("server-egress"));
    if (input.access_mode === "corporate") {
      const routes = input.push_routes;
      if (routes.length === 0 || !routes.every(validPushRoute) || new Set(routes).size !== routes.length) {
        messages.push(errorText("AWG_GATEWAY_PUSH_ROUTE_INVALID"));
      }
    }
    return formError("server", "server-form-error", messages, showIt);
  }

  function serverEdited() {
    state.serverChecked = false;
    state.checkResult = null;
    show($("server-check-result"), false);
    $("server-save").disabled = true;
    if (state.shownErrors.has("server")) validateServerForm(true);
  }

  function serverTypeChanged() {
    const corporate = $("server-type").value === "corporate";
    show($("push-routes-block"), corporate);
    if (corporate && pushRouteRows().length === 0) addPushRoute("0.0.0.0/0");
    serverEdited();
  }

  function fillListenAddresses(current) {
    const options = [el("option", { value: "0.0.0.0", text: "0.0.0.0 · all IPv4" })];
    const seen = new Set(["0.0.0.0"]);
    for (const iface of (state.status || {}).interfaces || []) {
      for (const address of iface.addresses || []) {
        const bare = String(address).split("/")[0];
        if (ipv4(bare) === null || bare === "127.0.0.1" || seen.has(bare)) continue;
        seen.add(bare);
        options.push(el("option", { value: bare, text: `${bare} · ${iface.name}` }));
      }
    }
    if (current && !seen.has(current)) options.push(el("option", { value: current, text: current }));
    $("server-listen-address").replaceChildren(...options);
    $("server-listen-address").value = current || "0.0.0.0";
  }

  function egressChoices() {
    const status = state.status || {};
    const choices = [{ value: "@system", label: t("system_routes") }];
    for (const uplink of status.system_uplinks || []) {
      choices.push({ value: `@system:${uplink.name}`, label: `${uplink.name} · ${t("system_routes")}` });
    }
    const interfaces = new Map((status.interfaces || []).map((i) => [i.name, i]));
    for (const uplink of status.uplinks || []) {
      const iface = interfaces.get(uplink.name);
      if (!iface || !iface.tunnel || !iface.up) continue;
      choices.push({ value: uplink.name, label: `${uplink.name} · ${t(healthOf(uplink))}` });
    }
    return choices;
  }

  function fillEgress(current) {
    const choices = egressChoices();
    const options = choices.map((c) => el("option", { value: c.value, text: c.label }));
    if (current && !choices.some((c) => c.value === current)) {
      options.push(el("option", { value: current, text: `${uplinkLabel(current)} · ${t("unavailable")}`, disabled: true }));
    }
    $("server-egress").replaceChildren(...options);
    $("server-egress").value = current || "@system";
  }

  function firstFreePort(ports, transport) {
    const used = new Set(ports.filter((p) => p && p.protocol === "udp").map((p) => p.port));
    const start = transport === "amneziawg" ? 51821 : 51822;
    for (let port = start; port <= 65535; port++) if (!used.has(port)) return port;
    for (let port = 1024; port < start; port++) if (!used.has(port)) return port;
    return 0;
  }

  function firstFreeNetwork(networks) {
    const taken = networks.map(ipv4Range).filter(Boolean);
    for (let n = 77; n <= 254; n++) {
      const candidate = ipv4Range(`10.${n}.0.0/24`);
      if (!taken.some((r) => overlaps(r, candidate))) return n;
    }
    return 0;
  }

  async function suggest(withNetwork) {
    const reply = await request("POST", "/api/servers/ports", {});
    if (!Array.isArray(reply.ports) || (withNetwork && !Array.isArray(reply.networks))) {
      throw new ApiError("VPN_PORT_INVENTORY_UNAVAILABLE", 200, {});
    }
    if (!state.portTyped) {
      const port = firstFreePort(reply.ports, $("server-protocol").value);
      if (port) $("server-listen-port").value = String(port);
      else notice(t("server_ports_exhausted"));
    }
    if (withNetwork) {
      const n = firstFreeNetwork(reply.networks);
      if (n) {
        $("server-address").value = `10.${n}.0.1/24`;
        $("server-network").value = `10.${n}.0.0/24`;
      } else {
        notice(t("server_networks_exhausted"));
      }
    }
  }

  function openServerForm(editing) {
    closePanels();
    state.editingServer = editing ? { name: editing.name, transport: editing.transport } : null;
    state.portTyped = false;
    resetRequired($("server-form"));
    const server = editing || {};
    const route = (editing && routesOf()[editing.name]) || {};
    $("server-name").value = server.name || "";
    $("server-name").readOnly = Boolean(editing);
    $("server-protocol").value = server.transport || "amneziawgv3";
    $("server-protocol").disabled = Boolean(editing);
    $("server-type").value = route.access_mode === "corporate" ? "corporate" : "client";
    fillListenAddresses(server.listen_address);
    $("server-listen-port").value = editing ? String(server.listen_port) : "";
    $("server-endpoint").value = server.published_endpoint || "";
    $("server-address").value = server.server_address || "";
    $("server-network").value = server.client_network || "";
    fillEgress(route.preferred_egress_interface || route.egress_interface || "");
    $("server-dns").value = editing ? (server.dns || []).join(", ") : "1.1.1.1";
    $("server-isolation").checked = Boolean(server.client_isolation);
    $("push-routes").replaceChildren();
    for (const r of route.push_routes || []) addPushRoute(r);
    serverTypeChanged();
    renderTitles();
    show($("server-form"), true);
    $(editing ? "server-endpoint" : "server-name").focus();
  }

  async function newServer() {
    await action(async () => {
      openServerForm(null);
      await suggest(true);
    });
  }

  function editServer(name) {
    const server = ((state.status || {}).servers || []).find((s) => s.name === name);
    if (server) openServerForm(server);
  }

  async function protocolChanged() {
    serverEdited();
    if (state.editingServer) return;
    await action(() => suggest(false));
  }

  async function checkServer() {
    if (!validateServerForm(true)) return;
    await action(async () => {
      await request("POST", "/api/servers/preview", serverInput());
      const key = state.editingServer ? "configuration_valid_update" : "configuration_valid";
      state.checkResult = { id: "server-check-result", key, extra: "" };
      renderCheckResult();
      state.serverChecked = true;
      $("server-save").disabled = false;
    });
  }

  async function saveServer(event) {
    event.preventDefault();
    if (!validateServerForm(true) || !state.serverChecked) return;
    const path = state.editingServer ? "/api/servers/update" : "/api/servers/create";
    const input = serverInput();
    await action(async () => {
      await request("POST", path, input);
      await changed(() => closePanels());
    });
  }

  async function showServerConfiguration(name, transport) {
    await action(async () => {
      const reply = await request("POST", "/api/servers/configuration", { name, transport });
      closePanels();
      $("server-config-panel").dataset.server = name;
      $("server-config").value = reply.configuration || "";
      renderTitles();
      show($("server-config-panel"), true);
    });
  }

  async function toggleServer(name, enabled) {
    await action(async () => {
      await request("POST", "/api/servers/toggle", { name, enabled });
      await changed();
    });
  }

  async function deleteServer(name) {
    if (!confirm(t("confirm_delete"))) return;
    await action(async () => {
      await request("POST", "/api/servers/delete", { name, confirm: true });
      await changed();
    });
  }

  // ---- clients -----------------------------------------------------------

  async function loadClients() {
    const { name, transport } = state.clientsOf;
    const reply = await request("POST", "/api/clients", { name, transport });
    state.clients = Array.isArray(reply.clients) ? reply.clients : [];
    renderClients();
  }

  function renderClients() {
    const rows = state.clients.map((client) =>
      el(
        "li",
        { dataset: { name: client.name } },
        el("button", {
          type: "button",
          class: "link",
          text: client.name,
          dataset: { action: "export" },
          onclick: () => openExport(client.name),
        }),
        el("span", { class: "address", text: client.address || "—" }),
        el(
          "span",
          { class: "row-actions" },
          button(t("configuration"), "configuration", () => openExport(client.name), { class: "small" }),
          button(t("revoke"), "revoke", () => revokeClient(client.name), { class: "small danger" }),
        ),
      ),
    );
    if (rows.length === 0) rows.push(el("li", { class: "empty", text: t("no_clients") }));
    $("client-list").replaceChildren(...rows);
  }

  async function openClients(name, transport) {
    await action(async () => {
      closePanels();
      state.clientsOf = { name, transport };
      state.clients = [];
      $("client-name").value = "";
      resetRequired($("client-form"));
      renderTitles();
      await loadClients();
      show($("clients-panel"), true);
      $("client-name").focus();
    });
  }

  async function createClient(event) {
    event.preventDefault();
    const name = $("client-name").value.trim();
    if (!NAME_RE.test(name)) {
      notice(t("name_hint"));
      return;
    }
    const { name: server, transport } = state.clientsOf;
    await action(async () => {
      const reply = await request("POST", "/api/clients/create", { server_name: server, transport, client_name: name });
      await changed(async () => {
        $("client-name").value = "";
        await loadClients();
        await showExport(server, name, reply.download_token);
        // The field was emptied on purpose: the dialog taking the focus is
        // not the administrator leaving a required field blank.
        resetRequired($("client-form"));
      });
    });
  }

  async function revokeClient(name) {
    if (!confirm(t("confirm_revoke"))) return;
    const { name: server, transport } = state.clientsOf;
    await action(async () => {
      await request("POST", "/api/clients/revoke", { server_name: server, transport, client_name: name, confirm: true });
      await changed(loadClients);
    });
  }

  // ---- client export dialog ----------------------------------------------

  async function openExport(client) {
    const { name: server, transport } = state.clientsOf;
    await action(async () => {
      const prepared = await request("POST", "/api/clients/prepare-export", {
        server_name: server,
        transport,
        client_name: client,
      });
      await showExport(server, client, prepared.download_token);
    });
  }

  function pngBlob(base64) {
    const raw = atob(base64);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return new Blob([bytes], { type: "image/png" });
  }

  async function showExport(server, client, token) {
    const reply = await request("POST", "/api/clients/export", { token });
    closeExport();
    const view = { server, client, config: reply.config || "", link: reply.vpn_uri || "", qrUrl: "", qrBlob: null, qrError: "" };
    if (reply.qr_png) {
      try {
        view.qrBlob = pngBlob(reply.qr_png);
        view.qrUrl = URL.createObjectURL(view.qrBlob);
      } catch {
        view.qrBlob = null;
      }
    } else if (reply.qr_error) {
      view.qrError = reply.qr_error;
    }
    state.exportView = view;
    state.exportSeq++;
    renderExport();
    const dialog = $("export-dialog");
    if (!dialog.open) dialog.showModal();
  }

  function renderExport() {
    const view = state.exportView;
    renderTitles();
    $("export-config").value = view.config;
    $("export-link").value = view.link;
    show($("export-link-block"), Boolean(view.link));
    $("export-qr-image").src = view.qrUrl || "";
    $("export-qr-image").alt = t("client_qr");
    show($("export-qr"), Boolean(view.qrUrl));
    show($("export-qr-hint"), Boolean(view.qrUrl));
    $("export-qr-error").textContent = view.qrError ? t(view.qrError) : "";
    show($("export-qr-error"), Boolean(view.qrError));
  }

  function closeExport() {
    const view = state.exportView;
    if (view && view.qrUrl) URL.revokeObjectURL(view.qrUrl);
    state.exportView = null;
    state.exportSeq++;
    $("export-config").value = "";
    $("export-link").value = "";
    $("export-qr-image").removeAttribute("src");
    $("export-qr-error").textContent = "";
    $("export-status").textContent = "";
    const dialog = $("export-dialog");
    if (dialog.open) dialog.close();
  }

  // Copy status arriving after the dialog moved on belongs to nobody.
  function exportStatus(seq, key) {
    if (seq === state.exportSeq) $("export-status").textContent = t(key);
  }

  async function copyText(field) {
    if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      try {
        await navigator.clipboard.writeText(field.value);
        return true;
      } catch {
        // Fall through to the selection: some browsers refuse the API
        // without a recent gesture but still honour the copy command.
      }
    }
    field.focus();
    field.select();
    try {
      return document.execCommand("copy");
    } catch {
      return false;
    }
  }

  async function copyExportField(field) {
    const seq = state.exportSeq;
    exportStatus(seq, (await copyText(field)) ? "configuration_copied" : "copy_failed");
  }

  async function copyQr() {
    const seq = state.exportSeq;
    const view = state.exportView;
    let ok = false;
    if (view && view.qrBlob && window.isSecureContext && navigator.clipboard && navigator.clipboard.write && window.ClipboardItem) {
      try {
        await navigator.clipboard.write([new ClipboardItem({ "image/png": view.qrBlob })]);
        ok = true;
      } catch {
        ok = false;
      }
    }
    exportStatus(seq, ok ? "client_qr_copied" : "client_qr_copy_failed");
  }

  function download() {
    const view = state.exportView;
    if (!view) return;
    const url = URL.createObjectURL(new Blob([view.config], { type: "text/plain" }));
    const link = el("a", { href: url, download: `${view.server}-${view.client}.conf` });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  async function copyPanelField(id) {
    notice((await copyText($(id))) ? t("configuration_copied") : t("copy_failed"));
  }

  // ---- account -----------------------------------------------------------

  async function changePassword(event) {
    event.preventDefault();
    const current = $("current-password").value;
    const next = $("new-password").value;
    if (next !== $("repeat-password").value) {
      notice(t("confirm_password"));
      return;
    }
    if (next.length < 8) {
      notice(errorText("PASSWORD_POLICY"));
      return;
    }
    await action(async () => {
      await request("POST", "/api/password", { current_password: current, new_password: next });
      alert(t("changed"));
      location.reload();
    });
  }

  // ---- tabs and required fields ------------------------------------------

  function selectTab(name) {
    for (const tab of document.querySelectorAll("[role=tab]")) {
      const selected = tab.dataset.tab === name;
      tab.setAttribute("aria-selected", String(selected));
      tab.tabIndex = selected ? 0 : -1;
      show($(`page-${tab.dataset.tab}`), selected);
    }
    document.dispatchEvent(new CustomEvent("awg:tab", { detail: name }));
  }

  function tabKeys(event) {
    if (event.key !== "ArrowRight" && event.key !== "ArrowLeft") return;
    const tabs = [...document.querySelectorAll("[role=tab]")].filter((tab) => !tab.hidden);
    const at = tabs.indexOf(event.target);
    if (at < 0) return;
    const next = tabs[(at + (event.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length];
    selectTab(next.dataset.tab);
    next.focus();
  }

  function prepareRequired(form) {
    for (const field of form.querySelectorAll("[required]")) {
      const message = el("small", { class: "required-msg", id: `${field.id}-required`, text: t("field_required") });
      field.closest(".field").append(message);
    }
    const mark = () => {
      form.dataset.touched = "1";
      markRequired(form);
    };
    for (const type of ["input", "change", "focusout"]) form.addEventListener(type, mark);
  }

  function markRequired(form) {
    if (!form.dataset.touched) return;
    for (const field of form.querySelectorAll("[required]")) {
      const visible = field.offsetParent !== null;
      const missing = visible && !field.disabled && String(field.value).trim() === "";
      field.classList.toggle("missing", missing);
      field.toggleAttribute("aria-invalid", missing);
      $(`${field.id}-required`).classList.toggle("shown", missing);
      if (missing) field.setAttribute("aria-errormessage", `${field.id}-required`);
      else field.removeAttribute("aria-errormessage");
    }
  }

  function resetRequired(form) {
    delete form.dataset.touched;
    for (const field of form.querySelectorAll("[required]")) {
      field.classList.remove("missing");
      field.removeAttribute("aria-invalid");
      field.removeAttribute("aria-errormessage");
      $(`${field.id}-required`).classList.remove("shown");
    }
  }

  // ---- wiring ------------------------------------------------------------

  function wire() {
    for (const form of document.querySelectorAll("form")) prepareRequired(form);
    $("login-form").addEventListener("submit", login);
    $("logout").addEventListener("click", logout);
    $("language").addEventListener("change", (e) =>
      busy(() => loadLocale(e.target.value)).catch(() => {
        $("language").value = state.locale;
        notice(t("error_default"));
      }),
    );
    $("refresh").addEventListener("click", () => {
      state.foreground++;
      refresh();
    });
    for (const tab of document.querySelectorAll("[role=tab]")) {
      tab.addEventListener("click", () => selectTab(tab.dataset.tab));
      tab.addEventListener("keydown", tabKeys);
    }
    $("password-warning-go").addEventListener("click", () => {
      selectTab("account");
      $("page-account").scrollIntoView({ behavior: "smooth" });
      $("current-password").focus();
    });

    $("uplink-new").addEventListener("click", () => openUplinkForm(null, ""));
    $("uplink-type").addEventListener("change", uplinkTypeChanged);
    for (const id of ["uplink-name", "uplink-config"]) $(id).addEventListener("input", uplinkEdited);
    $("uplink-check").addEventListener("click", checkUplink);
    $("uplink-form").addEventListener("submit", saveUplink);
    $("uplink-cancel").addEventListener("click", closePanels);
    $("uplink-config-copy").addEventListener("click", () => copyPanelField("uplink-config"));

    $("server-new").addEventListener("click", newServer);
    $("server-protocol").addEventListener("change", protocolChanged);
    $("server-type").addEventListener("change", serverTypeChanged);
    $("server-listen-port").addEventListener("input", () => {
      state.portTyped = true;
    });
    $("server-form").addEventListener("input", serverEdited);
    $("server-form").addEventListener("change", (e) => {
      if (e.target.id !== "server-protocol" && e.target.id !== "server-type") serverEdited();
    });
    $("push-route-add").addEventListener("click", () => {
      addPushRoute("");
      serverEdited();
    });
    $("server-check").addEventListener("click", checkServer);
    $("server-form").addEventListener("submit", saveServer);
    $("server-cancel").addEventListener("click", closePanels);
    $("server-config-copy").addEventListener("click", () => copyPanelField("server-config"));
    $("server-config-close").addEventListener("click", closePanels);

    $("client-form").addEventListener("submit", createClient);
    $("clients-close").addEventListener("click", closePanels);

    $("export-config").addEventListener("click", (e) => copyExportField(e.target));
    $("export-config-copy").addEventListener("click", () => copyExportField($("export-config")));
    $("export-link").addEventListener("click", (e) => copyExportField(e.target));
    $("export-link-copy").addEventListener("click", () => copyExportField($("export-link")));
    $("export-qr").addEventListener("click", copyQr);
    $("export-download").addEventListener("click", download);
    $("export-close").addEventListener("click", closeExport);
    $("export-dialog").addEventListener("close", () => {
      if (state.exportView) closeExport();
    });

    $("password-form").addEventListener("submit", changePassword);
  }

  // What the access list page (access.js, loaded next) shares with this
  // script; it hears about new texts and tab changes through the events
  // "awg:texts" and "awg:tab" on the document.
  window.awgApp = Object.freeze({ ApiError, request, t, el, busy, notice, status: () => state.status });

  async function start() {
    wire();
    selectTab("uplinks");
    let stored = null;
    try {
      stored = localStorage.getItem("awg_locale");
    } catch {
      stored = null;
    }
    try {
      await loadLocale(stored || "en");
    } catch {
      notice("The operation failed.");
    }
    setInterval(poll, POLL_MS);
    await refresh();
  }

  start();
})();
