// The Access lists tab: the global list and each server's list as the
// administrator typed them, and the addresses their names resolve to. Every
// list is checked here line by line while it is typed, so that a bad entry
// shows its line before anything is sent; the daemon checks it again and its
// word is final.
"use strict";

(() => {
  const app = window.awgApp;
  const { t, el } = app;
  const $ = (id) => document.getElementById(id);

  const MAX_BYTES = 131072;
  const MAX_NAMES = 2048;
  const MAX_ENTRIES = 4096;
  const FORBIDDEN = /[\s:/\\*?#@]/;
  const LABEL = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/;
  const DOTTED_QUAD = /^\d+\.\d+\.\d+\.\d+$/;
  const OCTET = /^(0|[1-9]\d{0,2})$/;
  const BITS = /^(0|[1-9]\d*)$/;
  // Only these reach the URL parser, so that "]", "?" or "@" cannot turn
  // the bracketed address into a host with a port, a query or a user.
  const IPV6_TEXT = /^[0-9A-Fa-f:.]+$/;
  // ::ffff:0:0/96 as the URL parser writes it; 0:0:0:0:ffff:... is an
  // ordinary address the daemon takes, though its text starts the same.
  const MAPPED = /^::ffff:[0-9a-f]{1,4}:[0-9a-f]{1,4}$/;

  const page = {
    lists: null, // the last reply of GET /api/access-lists
    scope: "", // "" for the global list, else a server name
    pending: false,
    finding: null, // {key, line}: what keeps the form from being saved
    message: null, // {key, line}: what the error line says
    open: false,
  };
  // Names of stored texts: the cross-list count runs on every keystroke
  // and would otherwise parse every other list again each time.
  const namesCache = new Map();

  // ---- entries -----------------------------------------------------------

  // A line's entry: comments cut at the first "#", then at the first "//".
  function entryOf(line) {
    let text = line;
    const hash = text.indexOf("#");
    if (hash >= 0) text = text.slice(0, hash);
    const slashes = text.indexOf("//");
    if (slashes >= 0) text = text.slice(0, slashes);
    return text.trim();
  }

  // The browser's own host parser does the lower-casing and the punycode,
  // as the daemon's IDNA step does.
  function normalName(entry) {
    if (!entry || FORBIDDEN.test(entry)) return null;
    let host;
    try {
      host = new URL(`http://${entry}`).hostname.toLowerCase();
    } catch {
      return null;
    }
    if (host.endsWith(".")) host = host.slice(0, -1);
    if (!host || host.length > 253 || DOTTED_QUAD.test(host)) return null;
    return host.split(".").every((label) => label.length <= 63 && LABEL.test(label)) ? host : null;
  }

  function validCidr(entry) {
    const parts = entry.split("/");
    if (parts.length > 2) return false;
    const [address, bits] = parts;
    let longest = 32;
    if (address.includes(":")) {
      if (!IPV6_TEXT.test(address)) return false;
      let canonical;
      try {
        canonical = new URL(`http://[${address}]`).hostname.slice(1, -1);
      } catch {
        return false;
      }
      if (MAPPED.test(canonical)) return false;
      longest = 128;
    } else {
      const octets = address.split(".");
      if (octets.length !== 4 || !octets.every((o) => OCTET.test(o) && Number(o) <= 255)) return false;
    }
    return bits === undefined || (BITS.test(bits) && Number(bits) <= longest);
  }

  // The distinct values `accept` gives for the entries of a text, or the
  // number of the first line it refuses (lines count from 1, blank and
  // comment lines included).
  function compile(text, accept) {
    const values = new Set();
    const lines = text.split("\n");
    for (let i = 0; i < lines.length; i++) {
      const entry = entryOf(lines[i]);
      if (!entry) continue;
      const value = accept(entry);
      if (value === null) return { line: i + 1 };
      values.add(value);
    }
    return { values };
  }

  // The names of a stored text; entries this browser refuses are left out,
  // as the daemon has already taken the text.
  function storedNames(text) {
    let names = namesCache.get(text);
    if (!names) {
      names = new Set();
      for (const line of text.split("\n")) {
        const name = normalName(entryOf(line));
        if (name !== null) names.add(name);
      }
      namesCache.set(text, names);
    }
    return names;
  }

  // ---- stored lists ------------------------------------------------------

  const has = (object, key) => object !== null && typeof object === "object" && Object.hasOwn(object, key);
  const servers = () => (has(page.lists, "servers") && page.lists.servers) || {};
  // Line ends as a textarea reports them, so that a stored CRLF text does
  // not count as an unsaved change.
  const asTyped = (text) => (typeof text === "string" ? text.replace(/\r\n?/g, "\n") : "");

  function storedList(scope) {
    const list = scope === "" ? page.lists && page.lists.global : servers()[scope];
    return { domains: asTyped(list && list.domains), cidrs: asTyped(list && list.cidrs) };
  }

  function formTexts() {
    return { domains: $("acl-domains").value, cidrs: $("acl-cidrs").value };
  }

  function unsaved() {
    const stored = storedList(page.scope);
    const form = formTexts();
    return form.domains !== stored.domains || form.cidrs !== stored.cidrs;
  }

  // The names of every list with the form in place of the list it edits.
  function namesWithForm(formNames) {
    const all = new Set(page.scope === "" ? formNames : storedNames(storedList("").domains));
    for (const server of Object.keys(servers())) {
      if (server !== page.scope) for (const name of storedNames(storedList(server).domains)) all.add(name);
    }
    if (page.scope !== "") for (const name of formNames) all.add(name);
    return all;
  }

  // ---- validation --------------------------------------------------------

  function check({ domains, cidrs }) {
    const bytes = new TextEncoder();
    if (bytes.encode(domains).length + bytes.encode(cidrs).length > MAX_BYTES) return { key: "acl_large" };
    const names = compile(domains, normalName);
    if (names.line) return { key: "acl_invalid_domain", line: names.line };
    const entries = compile(cidrs, (entry) => (validCidr(entry) ? entry : null));
    if (entries.line) return { key: "acl_invalid_cidr", line: entries.line };
    if (names.values.size > MAX_NAMES || names.values.size + entries.values.size > MAX_ENTRIES) {
      return { key: "acl_large" };
    }
    if (page.lists && namesWithForm(names.values).size > MAX_NAMES) return { key: "acl_large" };
    return null;
  }

  function validate() {
    page.finding = check(formTexts());
    page.message = page.finding;
    renderMessage();
    renderSave();
  }

  // A refused load or save in the page's words; the daemon names the line
  // of a refused entry.
  function failure(error) {
    const line = has(error.detail, "line") ? error.detail.line : "";
    switch (error.code) {
      case "ACL_DOMAIN_LINE":
        return { key: "acl_invalid_domain", line };
      case "ACL_CIDR_LINE":
        return { key: "acl_invalid_cidr", line };
      case "ACL_TOO_LARGE":
        return { key: "acl_large" };
      case "ACL_ROLLBACK_FAILED":
        return { key: "acl_rollback_failed" };
      default:
        return { key: "acl_failed" };
    }
  }

  // ---- rendering ---------------------------------------------------------

  function renderMessage() {
    const line = $("acl-error");
    const message = page.message;
    line.textContent = message ? (has(message, "line") ? `${t(message.key)} ${message.line}` : t(message.key)) : "";
    line.hidden = !message;
  }

  function renderSave() {
    $("acl-save").disabled = page.pending || !page.lists || Boolean(page.finding);
  }

  function renderScopes() {
    const names = new Set(Object.keys(servers()));
    for (const server of (app.status() || {}).servers || []) if (server && server.name) names.add(server.name);
    if (page.scope) names.add(page.scope);
    const select = $("acl-scope");
    select.replaceChildren(
      el("option", { value: "", text: t("acl_global") }),
      ...[...names].sort().map((name) => el("option", { value: name, text: name })),
    );
    select.value = page.scope;
    $("acl-inherited").hidden = page.scope === "";
  }

  const resolutionOf = (name) => {
    const resolved = has(page.lists, "resolved") ? page.lists.resolved : null;
    return has(resolved, name) ? resolved[name] : null;
  };

  const addressesOf = (resolution) =>
    has(resolution, "addresses") && resolution.addresses ? Object.keys(resolution.addresses).sort() : [];

  function warningOf(resolution) {
    if (addressesOf(resolution).length === 0) return "acl_unresolved";
    return resolution.stale ? "acl_stale" : "";
  }

  function when(seconds) {
    const date = new Date(seconds * 1000);
    return Number.isNaN(date.getTime()) ? String(seconds) : date.toLocaleString(document.documentElement.lang || undefined);
  }

  function resolutionRow(name) {
    const resolution = resolutionOf(name);
    const addresses = addressesOf(resolution);
    const warning = warningOf(resolution);
    const updated = resolution && resolution.updated_at;
    return el(
      "li",
      { dataset: { name } },
      el("span", { class: "acl-name", text: name }),
      addresses.length > 0 && el("span", { class: "address", text: addresses.join(", ") }),
      warning && el("span", { class: "warning-text", text: t(warning) }),
      updated && el("small", { class: "hint acl-updated", text: `${t("acl_updated")}: ${when(updated)}` }),
    );
  }

  // The scope's own names, and for a server the global ones that apply too.
  function renderResolved() {
    const names = new Set(page.lists ? storedNames(storedList(page.scope).domains) : []);
    if (page.lists && page.scope !== "") for (const name of storedNames(storedList("").domains)) names.add(name);
    const rows = [...names].sort().map(resolutionRow);
    if (rows.length === 0) rows.push(el("li", { class: "empty", text: t("acl_empty") }));
    $("acl-resolved").replaceChildren(...rows);
  }

  function showScope() {
    const stored = storedList(page.scope);
    $("acl-domains").value = stored.domains;
    $("acl-cidrs").value = stored.cidrs;
    renderScopes();
    renderResolved();
    validate();
  }

  // ---- load and save -----------------------------------------------------

  function allNames() {
    const all = new Set(storedNames(storedList("").domains));
    for (const server of Object.keys(servers())) for (const name of storedNames(storedList(server).domains)) all.add(name);
    return all;
  }

  const anyWarning = () => [...allNames()].some((name) => warningOf(resolutionOf(name)) !== "");

  // One call while the page is marked pending; an ApiError comes back as
  // the error, anything else is a fault of this script and is thrown.
  async function pendingCall(work) {
    page.pending = true;
    renderSave();
    try {
      await app.busy(work);
      return null;
    } catch (error) {
      if (!(error instanceof app.ApiError)) throw error;
      return error;
    } finally {
      page.pending = false;
      renderSave();
    }
  }

  function accept(lists) {
    page.lists = lists && typeof lists === "object" ? lists : {};
    namesCache.clear();
    showScope();
  }

  async function load() {
    if (page.pending) return;
    if (unsaved() && !confirm(t("acl_discard"))) return;
    let lists = null;
    const error = await pendingCall(async () => {
      lists = await app.request("GET", "/api/access-lists");
    });
    if (error) {
      page.message = failure(error);
      renderMessage();
      return;
    }
    accept(lists);
  }

  async function save(event) {
    event.preventDefault();
    if (page.pending || !page.lists) return;
    validate();
    if (page.finding) return;
    const body = { server: page.scope, list: formTexts() };
    let saved = null;
    const error = await pendingCall(async () => {
      saved = await app.request("POST", "/api/access-lists/save", body);
      try {
        saved = await app.request("GET", "/api/access-lists");
      } catch (again) {
        // The lists were saved and applied: the save's own reply holds them
        // too, and a failed reading must not read as a failed save.
        if (!(again instanceof app.ApiError)) throw again;
      }
    });
    if (error) {
      validate();
      page.message = failure(error);
      renderMessage();
      return;
    }
    accept(saved);
    app.notice(t(anyWarning() ? "acl_saved_warnings" : "acl_saved"));
  }

  function changeScope() {
    const select = $("acl-scope");
    if (unsaved() && !confirm(t("acl_discard"))) {
      select.value = page.scope;
      return;
    }
    page.scope = select.value;
    showScope();
  }

  // ---- wiring ------------------------------------------------------------

  function tabChanged(event) {
    const opening = event.detail === "access" && !page.open;
    page.open = event.detail === "access";
    if (opening) load();
  }

  function textsChanged() {
    renderScopes();
    renderResolved();
    renderMessage();
  }

  $("acl-scope").addEventListener("change", changeScope);
  for (const id of ["acl-domains", "acl-cidrs"]) $(id).addEventListener("input", validate);
  $("acl-form").addEventListener("submit", save);
  $("acl-refresh").addEventListener("click", load);
  document.addEventListener("awg:tab", tabChanged);
  document.addEventListener("awg:texts", textsChanged);
})();
