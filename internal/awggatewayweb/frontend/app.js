// The console's browser application. Everything is rendered here from the
// JSON the console and the daemon answer; the page never evaluates HTML it
// received, so names typed by an administrator can never become markup.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const NAME_RE = /^[A-Za-z0-9_.-]{1,15}$/;
  const CIDR_FORM = /^\d{1,3}(?:\.\d{1,3}){3}\/\d{1,2}$/;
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
    focusAfter: null, // a field that a refusal points at, focused once the overlay is gone
    clientsOf: null, // {name, transport}
    clients: [],
    editingUplink: null, // {name, transport}
    editingServer: null, // {name, transport}
    uplinkChecked: false,
    serverChecked: false,
    uplinkEdits: 0, // raised by every change of a form, so that a check knows what it checked
    serverEdits: 0,
    detected: null, // the generation the pasted uplink configuration is written for
    detectSeq: 0,
    typeDetected: false, // the uplink type was set from what was pasted
    typed: new Set(), // server form fields the administrator edited: suggestions keep off them
    publicAddress: "", // the router's address as the ports reply names it
    suggestSeq: 0,
    networkWanted: false, // a network suggestion asked for and not yet made
    exportView: null, // {server, client, config, link, qrUrl, qrBlob, qrError}
    exportSeq: 0,
    checkResult: null, // {id, key, extra}: the check line of the open form
    noticeTimer: 0,
    checked: new Set(), // forms whose findings are on screen
    refused: new Map(), // form id -> Map(field id -> finding): the daemon's refusals
    loginNote: null, // the key of a note on the sign-in card
  };

  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

  function t(key) {
    return has(state.texts, key) ? state.texts[key] : key;
  }

  // A text with its {placeholders} filled in.
  function tf(key, params) {
    return t(key).replace(/\{(\w+)\}/g, (whole, name) => (has(params, name) ? String(params[name]) : whole));
  }

  function errorText(code) {
    if (has(state.texts, code)) return state.texts[code];
    if (has(BUILTIN_ERRORS, code)) return BUILTIN_ERRORS[code];
    return `${t("error_default")} ${code}`;
  }

  // A finding names what to say by key or by error code, so that a change of
  // language says it again in the new one.
  function say(finding) {
    return finding.code ? errorText(finding.code) : tf(finding.key, finding.params || {});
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
        const after = state.focusAfter;
        state.focusBefore = null;
        state.focusAfter = null;
        if ($("export-dialog").open) {
          // The dialog keeps the focus it took.
        } else if (after && after.isConnected) {
          after.focus();
        } else if (before && before.isConnected && document.activeElement === document.body) {
          before.focus();
        }
      }
    }
  }

  // Every user-started call raises the foreground counter, so that a status
  // poll already in flight knows its snapshot may be older than the change.
  // A refusal goes to `refused` first, which tells whether it found a place
  // of its own; otherwise it is the notice's.
  async function action(work, refused) {
    state.foreground++;
    return busy(async () => {
      try {
        await work();
      } catch (error) {
        if (!(error instanceof ApiError)) throw error;
        if (refused && (await refused(error))) return;
        notice(errorText(error.code));
      }
    });
  }

  // ---- messages at their fields ------------------------------------------

  // Where each form shows the daemon's refusals, by code. A code that is no
  // field's goes to the notice; the sign-in card shows all of its own.
  const REFUSAL_FIELDS = {
    "login-form": "login-password",
    "uplink-form": {
      VPN_INVALID_NAME: "uplink-name",
      VPN_TUNNEL_EXISTS: "uplink-name",
      AWG_SYSTEM_UPLINK_EXISTS: "uplink-name",
      AWG_GATEWAY_UPLINK_PROTOCOL_INVALID: "uplink-type",
      VPN_CONFIG_INVALID: "uplink-config",
      VPN_URI_INVALID: "uplink-config",
      VPN_METHOD_NOT_ALLOWED: "uplink-config",
      VPN_REQUIRED_INPUT_MISSING: "uplink-config",
      VPN_CONFIG_PREFLIGHT_FAILED: "uplink-config",
      VPN_ENDPOINT_INVALID: "uplink-config",
      VPN_ENDPOINT_ROUTE_CONFLICT: "uplink-config",
      AWG_GATEWAY_UPLINK_ENDPOINT_IPV4_REQUIRED: "uplink-config",
    },
    "server-form": {
      VPN_INVALID_NAME: "server-name",
      VPN_SERVER_EXISTS: "server-name",
      VPN_TUNNEL_EXISTS: "server-name",
      AWG_GATEWAY_ROUTE_CONFLICT: "server-name",
      AWG_GATEWAY_SERVER_PROTOCOL_INVALID: "server-protocol",
      VPN_METHOD_NOT_ALLOWED: "server-protocol",
      AWG_GATEWAY_ACCESS_MODE_INVALID: "server-type",
      VPN_SERVER_LISTEN_INVALID: "server-listen-address",
      VPN_SERVER_LISTEN_CONFLICT: "server-listen-port",
      VPN_SERVER_ENDPOINT_REQUIRED: "server-endpoint",
      VPN_SERVER_NETWORK_INVALID: "server-network",
      VPN_SERVER_NETWORK_OVERLAP: "server-network",
      VPN_SERVER_CLIENT_NETWORK_CONFLICT: "server-network",
      AWG_GATEWAY_EGRESS_INVALID: "server-egress",
      AWG_GATEWAY_EGRESS_UNAVAILABLE: "server-egress",
      // The only list the form sends that the daemon checks this way.
      VPN_CONFIG_INVALID: "server-dns",
      AWG_GATEWAY_PUSH_ROUTE_INVALID: "push-routes-block",
    },
    "client-form": { VPN_SERVER_CLIENT_EXISTS: "client-name", VPN_INVALID_NAME: "client-name" },
    "password-form": { CURRENT_PASSWORD_INCORRECT: "current-password", PASSWORD_POLICY: "new-password" },
  };

  // A refusal about one field also stands for these, so that mending either
  // takes it away.
  const RELATED = {
    "uplink-type": ["uplink-config"],
    "server-address": ["server-network"],
  };

  // Each form's own check: the fields it finds wrong, each with what to say.
  const FINDINGS = {
    "login-form": () => [],
    "uplink-form": () => uplinkFindings(),
    "server-form": () => serverFindings(),
    "client-form": () => clientFindings(),
    "password-form": () => passwordFindings(),
  };

  const visibleField = (field) => Boolean(field) && field.offsetParent !== null;

  function missingRequired(field) {
    return field.required && visibleField(field) && !field.disabled && String(field.value).trim() === "";
  }

  function prepareForm(form) {
    for (const field of form.querySelectorAll("input[id], select[id], textarea[id], fieldset[id]")) {
      if (field.type === "checkbox" || field.readOnly) continue;
      const message = el("small", { class: "field-msg", id: `${field.id}-msg`, dataset: { for: field.id } });
      (field.matches("fieldset") ? field : field.closest(".field")).append(message);
    }
    const touched = () => {
      form.dataset.touched = "1";
      renderMessages(form.id);
    };
    const edited = (event) => {
      // Push routes are rows without ids of their own: their fieldset is the field.
      const field = event.target.id ? event.target : event.target.closest("fieldset[id]");
      if (field) forgetRefusal(form.id, field.id);
      touched();
    };
    form.addEventListener("input", edited);
    form.addEventListener("change", edited);
    form.addEventListener("focusout", touched);
  }

  // Shows what the form's check, the daemon's refusals and the empty
  // required fields have to say, each at its field.
  function renderMessages(formId) {
    const form = $(formId);
    if (!form || !has(FINDINGS, formId)) return;
    const found = new Map();
    if (state.checked.has(formId)) {
      for (const finding of FINDINGS[formId]()) if (!found.has(finding.field)) found.set(finding.field, finding);
    }
    for (const [field, finding] of state.refused.get(formId) || []) found.set(field, finding);
    for (const message of form.querySelectorAll(".field-msg")) {
      const field = $(message.dataset.for);
      const finding = found.get(field.id);
      let text = finding && visibleField(field) ? say(finding) : "";
      if (!text && form.dataset.touched && missingRequired(field)) text = t("field_required");
      message.textContent = text;
      message.classList.toggle("shown", Boolean(text));
      field.classList.toggle("missing", Boolean(text));
      if (field.matches("fieldset")) continue;
      field.toggleAttribute("aria-invalid", Boolean(text));
      if (text) field.setAttribute("aria-errormessage", message.id);
      else field.removeAttribute("aria-errormessage");
    }
  }

  // A fieldset stands for its rows: the first of them takes the focus.
  const focusable = (field) => (field.matches("fieldset") ? field.querySelector("input") || field : field);

  // The form's check, shown at its fields; true when it finds nothing.
  function checkForm(formId) {
    state.checked.add(formId);
    const findings = FINDINGS[formId]().filter((f) => visibleField($(f.field)));
    renderMessages(formId);
    if (findings.length) focusable($(findings[0].field)).focus();
    return findings.length === 0;
  }

  // A refusal is about what the daemon was sent: once the page itself
  // changes that field, or the daemon accepts the form, it no longer holds.
  function forgetRefusal(formId, id) {
    const refused = state.refused.get(formId);
    if (!refused) return;
    if (id === undefined) refused.clear();
    else for (const field of [id, ...(RELATED[id] || [])]) refused.delete(field);
    renderMessages(formId);
  }

  function resetForm(formId) {
    const form = $(formId);
    delete form.dataset.touched;
    state.checked.delete(formId);
    state.refused.delete(formId);
    renderMessages(formId);
  }

  // Puts a refusal of the daemon at the field it names; false when it names
  // none that is on screen.
  function refusedAt(formId) {
    return async (error) => {
      const fields = REFUSAL_FIELDS[formId];
      const id = typeof fields === "string" ? fields : fields[error.code];
      const field = id && $(id);
      if (!visibleField(field)) return false;
      const finding = (await refusalFinding(formId, id, error.code)) || { code: error.code };
      if (!state.refused.has(formId)) state.refused.set(formId, new Map());
      state.refused.get(formId).set(id, finding);
      renderMessages(formId);
      state.focusAfter = focusable(field);
      return true;
    };
  }

  // What to say of a refusal where the page knows more than the code.
  async function refusalFinding(formId, field, code) {
    if (formId === "uplink-form" && code === "VPN_CONFIG_INVALID") {
      const generation = await generationOf($("uplink-config").value);
      const type = $("uplink-type").value;
      // An uplink being edited keeps its type: the text must fit it.
      if (generation && generation !== type) {
        return { key: state.editingUplink ? `uplink_keeps_${type}` : `uplink_is_${generation}` };
      }
    }
    if (formId === "server-form" && code === "VPN_SERVER_NETWORK_OVERLAP") {
      // The daemon saw a network the page's snapshot may not know yet.
      let overlap = overlapOf($("server-network").value);
      if (!overlap) {
        try {
          state.status = await request("GET", "/api/status");
          renderLists();
          overlap = overlapOf($("server-network").value);
        } catch {
          overlap = null;
        }
      }
      return overlap ? overlapFinding(field, overlap) : null;
    }
    if (formId === "server-form" && code === "VPN_CONFIG_INVALID") return { key: "dns_invalid" };
    return null;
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
    renderTitles();
    if (state.status) renderAll();
    if (state.clientsOf) renderClients();
    renderCheckResult();
    renderLoginNote();
    if (!$("server-form").hidden) {
      fillListenAddresses($("server-listen-address").value);
      fillEgress($("server-egress").value);
    }
    for (const formId of Object.keys(FINDINGS)) renderMessages(formId);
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

  // `note` is the key of a line the card shows above the form: why the
  // administrator is asked to sign in (again).
  function showLogin(note) {
    const wasSignedIn = state.signedIn;
    state.signedIn = false;
    state.status = null;
    closeExport();
    closePanels();
    resetForm("password-form");
    for (const id of ["current-password", "new-password", "repeat-password"]) $(id).value = "";
    $("password-result").hidden = true;
    state.loginNote = note || (wasSignedIn ? "AUTHENTICATION_REQUIRED" : null);
    renderLoginNote();
    show($("app"), false);
    show($("logout"), false);
    show($("login-card"), true);
    // Inside a user action the overlay still holds the page; the field takes
    // the focus once it is gone.
    if (state.busyDepth > 0) state.focusAfter = $("login-password");
    $("login-password").focus();
  }

  function renderLoginNote() {
    const line = $("login-note");
    line.textContent = state.loginNote ? errorTextOrKey(state.loginNote) : "";
    show(line, Boolean(state.loginNote));
  }

  const errorTextOrKey = (key) => (/^[A-Z]/.test(key) ? errorText(key) : t(key));

  function showApp() {
    state.signedIn = true;
    state.loginNote = null;
    renderLoginNote();
    resetForm("login-form");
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
    if (field.value === "") {
      checkForm("login-form");
      $("login-form").dataset.touched = "1";
      renderMessages("login-form");
      return;
    }
    await action(async () => {
      const password = field.value;
      // A refused password must not wait in the field for the next try.
      field.value = "";
      await request("POST", "/login", { username: "velmor", password });
      await refresh();
    }, refusedAt("login-form"));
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

  // Uplinks and servers in one look: "ok" works, "bad" is switched on but
  // does not work, "off" is switched off, which is no fault.
  function stateBadge(kind, text) {
    return el("span", { class: `state ${kind}`, text });
  }

  // The daemon calls every uplink that is not both running and started at
  // boot "disabled"; one that should run but does not is a fault, and one
  // that runs without starting at boot runs all the same.
  function uplinkState(uplink) {
    const health = healthOf(uplink);
    if (health === "ready") return { kind: "ok", key: "ready" };
    if (health === "degraded") return { kind: "bad", key: "degraded" };
    if (uplink.active) return { kind: "ok", key: "active" };
    if (uplink.autostart) return { kind: "bad", key: "inactive" };
    return { kind: "off", key: "disabled" };
  }

  function serverState(server) {
    if (server.active) return { kind: "ok", key: "active" };
    if (server.autostart) return { kind: "bad", key: "inactive" };
    return { kind: "off", key: "disabled" };
  }

  // Delete, and when it is not possible yet, the reason beside it.
  function deleteControls(card, handler, blocked) {
    const why = blocked ? `why-${card}` : undefined;
    const remove = button(t("delete"), "delete", handler, {
      class: "danger",
      disabled: Boolean(blocked),
      title: blocked ? errorText(blocked) : undefined,
      "aria-describedby": why,
    });
    return { remove, reason: blocked ? el("p", { class: "why", id: why, text: errorText(blocked) }) : null };
  }

  const cardId = (kind, name, transport) => `${kind}-${transport}-${name}`.replace(/[^A-Za-z0-9_-]/g, "_");

  function renderUplinks() {
    const status = state.status;
    const routes = Object.values(routesOf());
    const systemCards = (status.system_uplinks || []).map((uplink) => {
      const egress = `@system:${uplink.name}`;
      const used = routes.some((r) => r.egress_interface === egress || r.preferred_egress_interface === egress);
      const del = deleteControls(cardId("system", uplink.name, "system"), () => deleteUplink(uplink.name, "system"),
        used ? "AWG_SYSTEM_UPLINK_IN_USE" : null);
      return el(
        "article",
        { class: "card item", dataset: { name: uplink.name, transport: "system" } },
        el("div", { class: "item-head" }, el("h3", { text: uplink.name }), el("span", { class: "tag", text: t("system_routes") })),
        el("p", { class: "hint", text: t("system_uplink_saved_hint") }),
        el("div", { class: "actions" }, del.remove),
        del.reason,
      );
    });
    $("system-uplinks").replaceChildren(...systemCards);

    const tunnels = status.uplinks || [];
    const cards = tunnels.map((uplink) => {
      const shown = uplinkState(uplink);
      const addresses = (uplink.addresses || []).join(", ") || "—";
      const del = deleteControls(cardId("uplink", uplink.name, uplink.transport),
        () => deleteUplink(uplink.name, uplink.transport), uplink.active ? "VPN_TUNNEL_ACTIVE" : null);
      const buttons = uplink.managed
        ? [
            button(t("edit"), "edit", () => editUplink(uplink.name, uplink.transport)),
            button(uplink.active ? t("disable") : t("enable"), "toggle", () =>
              toggleUplink(uplink.name, uplink.transport, !uplink.active),
            ),
            del.remove,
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
          stateBadge(shown.kind, t(shown.key)),
        ),
        el(
          "div",
          { class: "facts" },
          fact(t("addresses"), addresses, "addresses"),
          fact(t("endpoint"), uplink.endpoint || "—", "endpoint"),
        ),
        el("div", { class: "actions" }, ...buttons),
        uplink.managed ? del.reason : null,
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
      const shown = serverState(server);
      const del = deleteControls(cardId("server", server.name, server.transport), () => deleteServer(server.name),
        server.active ? "VPN_SERVER_ACTIVE" : null);
      return el(
        "article",
        { class: "card item", dataset: { name: server.name, transport: server.transport } },
        el(
          "div",
          { class: "item-head" },
          el("h3", { text: server.name }),
          el("span", { class: "tag", text: protocolLabel(server.transport) }),
          el("span", { class: "tag", text: t(mode) }),
          stateBadge(shown.kind, t(shown.key)),
        ),
        el("div", { class: "facts" }, ...facts),
        el(
          "div",
          { class: "actions server-actions" },
          button(t("clients"), "clients", () => openClients(server.name, server.transport)),
          button(t("edit"), "edit", () => editServer(server.name)),
          button(t("configuration"), "configuration", () => showServerConfiguration(server.name, server.transport)),
          button(server.active ? t("disable") : t("enable"), "toggle", () => toggleServer(server.name, !server.active)),
          del.remove,
        ),
        del.reason,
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

  // Providers hand out either the configuration text or a share link; the
  // one field takes both and tells the daemon which it got.
  const SHARE_LINK = /^(?:vpn|awg|amnezia):\/\//i;
  const isShareLink = (text) => SHARE_LINK.test(text.trim());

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

  function nameFinding(field, name, valid) {
    if (name === "") return { field, key: "field_required" };
    return valid(name) ? null : { field, key: "name_invalid" };
  }

  function uplinkFindings() {
    const input = uplinkInput();
    const findings = [nameFinding("uplink-name", input.name, validName)];
    const text = input.config_text || "";
    if (input.transport !== "system" && !input.vpn_uri) {
      if (text.trim() === "") findings.push({ field: "uplink-config", key: "field_required" });
      else if (!(text.includes("[Interface]") && text.includes("[Peer]"))) {
        findings.push({ field: "uplink-config", key: "uplink_config_invalid" });
      }
    }
    return findings.filter(Boolean);
  }

  function closePanels() {
    for (const id of ["uplink-form", "server-form", "clients-panel", "server-config-panel"]) show($(id), false);
    state.editingUplink = null;
    state.editingServer = null;
    state.clientsOf = null;
    state.suggestSeq++;
    state.detectSeq++;
    delete $("server-config-panel").dataset.server;
    $("server-config").value = "";
    $("uplink-config").value = "";
    for (const id of ["uplink-check-result", "server-check-result"]) show($(id), false);
    state.checkResult = null;
    for (const formId of ["uplink-form", "server-form", "client-form"]) resetForm(formId);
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
    state.uplinkEdits++;
    state.uplinkChecked = false;
    state.checkResult = null;
    show($("uplink-check-result"), false);
    // A system uplink has nothing to check: its name is all there is.
    $("uplink-save").disabled = $("uplink-type").value !== "system";
    renderMessages("uplink-form");
  }

  // The type follows what was pasted, as far as its content tells: each
  // time the text starts to say another generation. A type chosen after
  // that is the administrator's own, and edits that leave the text's
  // generation as it was leave it alone.
  async function uplinkConfigEdited() {
    uplinkEdited();
    const seq = ++state.detectSeq;
    const generation = await generationOf($("uplink-config").value);
    if (seq !== state.detectSeq) return;
    const previous = state.detected;
    state.detected = generation;
    const type = $("uplink-type");
    if (!state.editingUplink && generation && generation !== previous && type.value !== generation) {
      type.value = generation;
      state.typeDetected = true;
      uplinkTypeChanged();
      forgetRefusal("uplink-form", "uplink-type");
    }
    show($("uplink-type-detected"), state.typeDetected && Boolean(generation) && type.value === generation);
  }

  function uplinkTypeChosen() {
    state.typeDetected = false;
    show($("uplink-type-detected"), false);
    uplinkTypeChanged();
  }

  // ---- what a pasted uplink says of its generation -------------------------

  // Keys that only an AWG3 configuration has; a complete text without them
  // can only be AWG2.
  const V3_KEYS = /^[ \t]*(?:HeaderProtectionKey|RekeyAfterTime|RekeyTimeout|RejectAfterTime|KeepaliveTimeout|MaxHandshakeAttempts|RandomTrailers|DisableCookies)[ \t]*=/m;
  const MAX_PAYLOAD = 262144;

  function generationOfText(text) {
    if (V3_KEYS.test(text)) return "amneziawgv3";
    if (text.includes("[Interface]") && text.includes("[Peer]")) return "amneziawg";
    return null;
  }

  // The generation of a configuration text or share link, or null when it
  // does not say. The link is read as the daemon reads it (Base64 of an
  // optional length and a zlib stream, or of the payload itself); the
  // daemon's check stays what counts.
  async function generationOf(text) {
    if (!isShareLink(text)) return generationOfText(text);
    const payload = await linkPayload(text.trim().replace(SHARE_LINK, "").replace(/\s+/g, ""));
    if (!payload) return null;
    let content;
    try {
      content = new TextDecoder("utf-8", { fatal: true }).decode(payload).replace(/^\uFEFF/, "").trim();
    } catch {
      return null;
    }
    if (content.startsWith("[Interface]")) return generationOfText(content);
    if (!content.startsWith("{")) return null;
    try {
      return generationOfDocument(JSON.parse(content));
    } catch {
      return null;
    }
  }

  function generationOfDocument(root) {
    if (!isObject(root)) return null;
    let container = root;
    if (Array.isArray(root.containers) && root.containers.length > 0) {
      const objects = root.containers.filter(isObject);
      const wanted = typeof root.defaultContainer === "string" ? root.defaultContainer : "";
      const chosen = objects.find((c) => wanted !== "" && c.container === wanted) || objects[0];
      if (!chosen || !isObject(chosen.awg)) return null;
      container = chosen.awg;
    }
    const version = String(container.protocol_version ?? "");
    if (version === "3") return "amneziawgv3";
    if (version === "2") return "amneziawg";
    let last = container.last_config;
    if (typeof last === "string") {
      try {
        last = JSON.parse(last);
      } catch {
        return null;
      }
    }
    const config = [isObject(last) ? last.config : null, container.config].find((c) => typeof c === "string" && c.trim());
    if (config) return generationOfText(config.includes("\n") ? config : config.replace(/\\n/g, "\n"));
    // A document of separate fields only ever makes an AWG2 text.
    return "amneziawg";
  }

  function base64Bytes(text) {
    const standard = text.replace(/-/g, "+").replace(/_/g, "/").replace(/=+$/, "");
    const raw = atob(standard + "=".repeat((4 - (standard.length % 4)) % 4));
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  async function inflate(bytes) {
    if (typeof DecompressionStream !== "function") return null;
    try {
      const reader = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate")).getReader();
      const parts = [];
      let size = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        size += value.length;
        if (size > MAX_PAYLOAD) {
          reader.cancel().catch(() => {});
          return null;
        }
        parts.push(value);
      }
      const out = new Uint8Array(size);
      let at = 0;
      for (const part of parts) {
        out.set(part, at);
        at += part.length;
      }
      return out;
    } catch {
      return null;
    }
  }

  async function linkPayload(body) {
    if (body === "" || body.length > 524288) return null;
    let bytes;
    try {
      bytes = base64Bytes(body);
    } catch {
      return null;
    }
    if (bytes.length > 4) {
      const inflated = await inflate(bytes.subarray(4));
      if (inflated) return inflated;
    }
    return (await inflate(bytes)) || (bytes.length <= MAX_PAYLOAD ? bytes : null);
  }

  // ---- uplink form -------------------------------------------------------

  // The form edits the masked configuration: the keys stay on the router,
  // and the daemon puts them back wherever the text still shows the mask.
  // "Table = off" is the parser's own line, written whatever the provider
  // said; the form leaves it out, since nobody typed it.
  function editableConfig(details) {
    return String(details.masked_config || "")
      .split("\n")
      .filter((line) => line.trim() !== "Table = off")
      .join("\n");
  }

  function openUplinkForm(editing, config) {
    closePanels();
    state.editingUplink = editing;
    state.detectSeq++;
    state.detected = null;
    state.typeDetected = false;
    show($("uplink-type-detected"), false);
    $("uplink-name").value = editing ? editing.name : "";
    $("uplink-type").value = editing ? editing.transport : "amneziawgv3";
    $("uplink-config").value = config || "";
    $("uplink-name").readOnly = Boolean(editing);
    $("uplink-type").disabled = Boolean(editing);
    uplinkTypeChanged();
    renderTitles();
    show($("uplink-form"), true);
    resetForm("uplink-form");
    $(editing ? "uplink-config" : "uplink-name").focus();
  }

  async function checkUplink() {
    if (!checkForm("uplink-form")) return;
    const edits = state.uplinkEdits;
    await action(async () => {
      const reply = await request("POST", "/api/uplinks/preview", uplinkInput());
      // Changed while the check was on its way: the check is of another text.
      if (edits !== state.uplinkEdits) return;
      forgetRefusal("uplink-form");
      state.checkResult = { id: "uplink-check-result", key: "configuration_valid_uplink", extra: reply.endpoint || "—" };
      renderCheckResult();
      state.uplinkChecked = true;
      $("uplink-save").disabled = false;
    }, refusedAt("uplink-form"));
  }

  async function saveUplink(event) {
    event.preventDefault();
    const input = uplinkInput();
    if (!checkForm("uplink-form")) return;
    if (input.transport !== "system" && !state.uplinkChecked) return;
    const path = state.editingUplink ? "/api/uplinks/update" : "/api/uplinks/create";
    await action(async () => {
      await request("POST", path, input);
      await changed(() => closePanels());
    }, refusedAt("uplink-form"));
  }

  async function editUplink(name, transport) {
    await action(async () => {
      const reply = await request("POST", "/api/uplinks/details", { name, transport });
      openUplinkForm({ name, transport }, editableConfig(reply));
    });
  }

  async function adoptUplink(name, transport) {
    if (!confirm(t("confirm_adopt_uplink"))) return;
    await action(async () => {
      await request("POST", "/api/uplinks/adopt", { name, transport, confirm: true });
      await refresh();
      const reply = await request("POST", "/api/uplinks/details", { name, transport });
      openUplinkForm({ name, transport }, editableConfig(reply));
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

  // The first network of another server or of an interface that `network`
  // overlaps: {kind, name, network}, or null. The server being edited and
  // its own interface do not count.
  function overlapOf(network) {
    const range = ipv4Range(network);
    if (!range) return null;
    const own = state.editingServer ? state.editingServer.name : null;
    const status = state.status || {};
    for (const server of status.servers || []) {
      if (server.name === own) continue;
      const other = ipv4Range(server.client_network);
      if (other && overlaps(range, other)) return { kind: "server", name: server.name, network: server.client_network };
    }
    for (const iface of status.interfaces || []) {
      if (iface.name === own) continue;
      for (const address of iface.addresses || []) {
        const other = ipv4Range(address);
        if (other && overlaps(range, other)) return { kind: "interface", name: iface.name, network: address };
      }
    }
    return null;
  }

  function overlapFinding(field, overlap) {
    return { field, key: `network_overlap_${overlap.kind}`, params: { name: overlap.name, network: overlap.network } };
  }

  function serverFindings() {
    const input = serverInput();
    const findings = [nameFinding("server-name", input.name, validName)];
    const add = (field, finding) => findings.push({ field, ...finding });
    if (!input.listen_address) add("server-listen-address", { key: "listen_address_required" });
    if (!Number.isInteger(input.listen_port) || input.listen_port < 1 || input.listen_port > 65535) {
      const empty = $("server-listen-port").value.trim() === "";
      add("server-listen-port", empty ? { key: "field_required" } : { key: "listen_port_invalid" });
    }
    if (!/^.+:[0-9]{1,5}$/.test(input.published_endpoint)) add("server-endpoint", { code: "VPN_SERVER_ENDPOINT_REQUIRED" });
    if (input.server_address === "") add("server-address", { key: "field_required" });
    else if (!CIDR_FORM.test(input.server_address)) add("server-address", { key: "server_address_invalid" });
    if (input.client_network === "") add("server-network", { key: "field_required" });
    else if (!CIDR_FORM.test(input.client_network)) add("server-network", { key: "client_network_invalid" });
    else {
      const overlap = overlapOf(input.client_network);
      if (overlap) findings.push(overlapFinding("server-network", overlap));
    }
    if (!input.egress_interface) add("server-egress", { code: "AWG_GATEWAY_EGRESS_INVALID" });
    if (input.access_mode === "corporate") {
      const routes = input.push_routes;
      if (routes.length === 0 || !routes.every(validPushRoute) || new Set(routes).size !== routes.length) {
        add("push-routes-block", { code: "AWG_GATEWAY_PUSH_ROUTE_INVALID" });
      }
    }
    return findings.filter(Boolean);
  }

  function serverEdited() {
    state.serverEdits++;
    state.serverChecked = false;
    state.checkResult = null;
    show($("server-check-result"), false);
    $("server-save").disabled = true;
    renderMessages("server-form");
  }

  function serverTypeChanged() {
    const corporate = $("server-type").value === "corporate";
    show($("push-routes-block"), corporate);
    show($("server-type-hint"), corporate);
    if (corporate && pushRouteRows().length === 0) addPushRoute("0.0.0.0/0");
    serverEdited();
  }

  function fillListenAddresses(current) {
    const options = [el("option", { value: "0.0.0.0", text: `0.0.0.0 · ${t("listen_all_ipv4")}` })];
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
      choices.push({ value: uplink.name, label: `${uplink.name} · ${t(healthOf(uplink))}`, ready: healthOf(uplink) === "ready" });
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

  // The published endpoint of a new server is the router's public address
  // with the listen port, until the administrator writes one.
  function followEndpoint() {
    if (state.editingServer || state.typed.has("server-endpoint") || !state.publicAddress) return;
    const port = $("server-listen-port").value.trim();
    setSuggested("server-endpoint", port ? `${state.publicAddress}:${port}` : "");
  }

  function setSuggested(id, value) {
    if (state.typed.has(id) || $(id).value === value) return false;
    $(id).value = value;
    forgetRefusal("server-form", id);
    return true;
  }

  // Fills the new server form from the ports reply, without holding the
  // page: what arrives after the administrator typed a field leaves that
  // field alone.
  async function suggest(network) {
    // A later call (the protocol changed) replaces an earlier one still on
    // its way, and takes over its network too.
    const withNetwork = network || state.networkWanted;
    state.networkWanted = withNetwork;
    const seq = ++state.suggestSeq;
    let reply;
    try {
      reply = await request("POST", "/api/servers/ports", {});
    } catch (error) {
      if (!(error instanceof ApiError) || seq !== state.suggestSeq) return;
      if (error.status === 401) showLogin();
      else notice(errorText(error.code));
      return;
    }
    if (seq !== state.suggestSeq || $("server-form").hidden || state.editingServer) return;
    if (!Array.isArray(reply.ports) || (withNetwork && !Array.isArray(reply.networks))) {
      notice(errorText("VPN_PORT_INVENTORY_UNAVAILABLE"));
      return;
    }
    state.publicAddress = typeof reply.public_address === "string" ? reply.public_address : "";
    let moved = false;
    if (!state.typed.has("server-listen-port")) {
      const port = firstFreePort(reply.ports, $("server-protocol").value);
      if (port) moved = setSuggested("server-listen-port", String(port)) || moved;
      else notice(t("server_ports_exhausted"));
    }
    state.networkWanted = false;
    if (withNetwork && !state.typed.has("server-network") && !state.typed.has("server-address")) {
      const n = firstFreeNetwork(reply.networks);
      if (n) {
        moved = setSuggested("server-address", `10.${n}.0.1/24`) || moved;
        moved = setSuggested("server-network", `10.${n}.0.0/24`) || moved;
      } else {
        notice(t("server_networks_exhausted"));
      }
    }
    const endpoint = $("server-endpoint").value;
    followEndpoint();
    if (moved || endpoint !== $("server-endpoint").value) serverEdited();
  }

  function firstReadyUplink() {
    const ready = egressChoices().find((c) => c.ready);
    return ready ? ready.value : "@system";
  }

  function openServerForm(editing) {
    closePanels();
    state.editingServer = editing ? { name: editing.name, transport: editing.transport } : null;
    state.typed = new Set();
    state.networkWanted = false;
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
    fillEgress(editing ? route.preferred_egress_interface || route.egress_interface || "" : firstReadyUplink());
    $("server-dns").value = editing ? (server.dns || []).join(", ") : "1.1.1.1";
    $("server-isolation").checked = Boolean(server.client_isolation);
    $("push-routes").replaceChildren();
    for (const r of route.push_routes || []) addPushRoute(r);
    serverTypeChanged();
    renderTitles();
    show($("server-form"), true);
    resetForm("server-form");
    $(editing ? "server-endpoint" : "server-name").focus();
  }

  function newServer() {
    state.foreground++;
    openServerForm(null);
    suggest(true);
  }

  function editServer(name) {
    const server = ((state.status || {}).servers || []).find((s) => s.name === name);
    if (server) openServerForm(server);
  }

  function protocolChanged() {
    serverEdited();
    if (!state.editingServer) suggest(false);
  }

  // The fields suggestions keep off once the administrator typed in them.
  function serverFieldTyped(event) {
    const id = event.target.id;
    if (["server-listen-port", "server-endpoint", "server-address", "server-network"].includes(id)) state.typed.add(id);
    if (id === "server-listen-port") followEndpoint();
  }

  async function checkServer() {
    if (!checkForm("server-form")) return;
    const edits = state.serverEdits;
    await action(async () => {
      await request("POST", "/api/servers/preview", serverInput());
      // A suggestion that arrived meanwhile changed what was checked.
      if (edits !== state.serverEdits) return;
      forgetRefusal("server-form");
      const key = state.editingServer ? "configuration_valid_update" : "configuration_valid";
      state.checkResult = { id: "server-check-result", key, extra: "" };
      renderCheckResult();
      state.serverChecked = true;
      $("server-save").disabled = false;
    }, refusedAt("server-form"));
  }

  async function saveServer(event) {
    event.preventDefault();
    if (!checkForm("server-form") || !state.serverChecked) return;
    const path = state.editingServer ? "/api/servers/update" : "/api/servers/create";
    const input = serverInput();
    await action(async () => {
      await request("POST", path, input);
      await changed(() => closePanels());
    }, refusedAt("server-form"));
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
    showClientCount();
  }

  // The server's card counts what the list shows, at once: the status that
  // follows a change only confirms it.
  function showClientCount() {
    const { name, transport } = state.clientsOf;
    const server = ((state.status || {}).servers || []).find((s) => s.name === name && s.transport === transport);
    if (server) server.clients_total = state.clients.length;
    const card = [...$("server-list").querySelectorAll("article[data-name]")].find(
      (a) => a.dataset.name === name && a.dataset.transport === transport,
    );
    const count = card && card.querySelector(".clients-count");
    if (count) count.textContent = String(state.clients.length);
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
      renderTitles();
      await loadClients();
      show($("clients-panel"), true);
      resetForm("client-form");
      $("client-name").focus();
    });
  }

  function clientFindings() {
    return [nameFinding("client-name", $("client-name").value.trim(), (n) => NAME_RE.test(n))].filter(Boolean);
  }

  async function createClient(event) {
    event.preventDefault();
    if (!checkForm("client-form")) return;
    const name = $("client-name").value.trim();
    const { name: server, transport } = state.clientsOf;
    await action(async () => {
      const reply = await request("POST", "/api/clients/create", { server_name: server, transport, client_name: name });
      await changed(async () => {
        $("client-name").value = "";
        await loadClients();
        await showExport(server, name, reply.download_token);
        // The field was emptied on purpose: the dialog taking the focus is
        // not the administrator leaving a required field blank.
        resetForm("client-form");
      });
    }, refusedAt("client-form"));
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

  // True when the text is on the clipboard, false when copying failed, and
  // null when the field holds nothing to copy (nothing is copied then).
  async function copyText(field) {
    if (field.value === "") return null;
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

  const COPY_TEXTS = { true: "configuration_copied", false: "copy_failed", null: "copy_empty" };

  async function copyExportField(field) {
    const seq = state.exportSeq;
    exportStatus(seq, COPY_TEXTS[await copyText(field)]);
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
    notice(t(COPY_TEXTS[await copyText($(id))]));
  }

  // ---- account -----------------------------------------------------------

  function passwordFindings() {
    const findings = [];
    const current = $("current-password").value;
    const next = $("new-password").value;
    const repeat = $("repeat-password").value;
    if (current === "") findings.push({ field: "current-password", key: "field_required" });
    if (next === "") findings.push({ field: "new-password", key: "field_required" });
    else if (next.length < 8) findings.push({ field: "new-password", code: "PASSWORD_POLICY" });
    if (repeat === "") findings.push({ field: "repeat-password", key: "field_required" });
    else if (repeat !== next) findings.push({ field: "repeat-password", key: "password_mismatch" });
    return findings;
  }

  async function changePassword(event) {
    event.preventDefault();
    show($("password-result"), false);
    if (!checkForm("password-form")) return;
    const current = $("current-password").value;
    const next = $("new-password").value;
    await action(async () => {
      await request("POST", "/api/password", { current_password: current, new_password: next });
      for (const id of ["current-password", "new-password", "repeat-password"]) $(id).value = "";
      resetForm("password-form");
      // The change ended every session, this page's too; the page signs in
      // again with the password just chosen, as the administrator would.
      try {
        state.session = await request("POST", "/login", { username: "velmor", password: next });
      } catch (error) {
        if (!(error instanceof ApiError)) throw error;
        showLogin("changed");
        return;
      }
      // Said before the status is asked for: the daemon may be away while
      // the console, which holds the password, answered.
      show($("password-warning"), Boolean(state.session.must_change_password));
      $("password-result").textContent = t("password_changed");
      $("password-result").dataset.i18n = "password_changed";
      show($("password-result"), true);
      await refresh();
    }, refusedAt("password-form"));
  }

  // ---- tabs --------------------------------------------------------------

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

  // ---- wiring ------------------------------------------------------------

  function wire() {
    for (const formId of Object.keys(FINDINGS)) prepareForm($(formId));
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
    $("uplink-type").addEventListener("change", uplinkTypeChosen);
    $("uplink-name").addEventListener("input", uplinkEdited);
    $("uplink-config").addEventListener("input", uplinkConfigEdited);
    $("uplink-check").addEventListener("click", checkUplink);
    $("uplink-form").addEventListener("submit", saveUplink);
    $("uplink-cancel").addEventListener("click", closePanels);
    $("uplink-config-copy").addEventListener("click", () => copyPanelField("uplink-config"));

    $("server-new").addEventListener("click", newServer);
    $("server-protocol").addEventListener("change", protocolChanged);
    $("server-type").addEventListener("change", serverTypeChanged);
    $("server-form").addEventListener("input", (e) => {
      serverFieldTyped(e);
      serverEdited();
    });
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
