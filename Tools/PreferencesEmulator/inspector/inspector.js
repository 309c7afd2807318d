// The emulator's inspector page: the requests it received, the preferences it
// stores and its fault settings, read from the JSON API beside this file.
//
// Everything the API returns was written by whoever sent requests to the
// emulator, so it reaches the page only as text (textContent, text nodes,
// input values) or as data- attributes; no markup is ever built from it.
'use strict';

(() => {
    const pollIntervalMs = 1000;

    // URLs from the page's own location without its user name and password:
    // Chromium refuses to fetch a URL that carries credentials, and a page
    // opened as http://user:token@host/ would otherwise pass them on.
    function apiUrl(path, query) {
        const url = new URL(path, location.origin + location.pathname);
        for (const [name, value] of Object.entries(query || {})) {
            if (value !== undefined && value !== null && value !== '') {
                url.searchParams.set(name, String(value));
            }
        }
        return url;
    }

    function byId(id) {
        return document.getElementById(id);
    }

    function element(tag, className, text) {
        const node = document.createElement(tag);
        if (className) {
            node.className = className;
        }
        if (text !== undefined && text !== null) {
            node.textContent = String(text);
        }
        return node;
    }

    // Only a change is written: the page refreshes every second, and a live
    // region would announce the same text again.
    function setText(node, text) {
        if (node.textContent !== text) {
            node.textContent = text;
        }
    }

    function show(node, visible) {
        node.hidden = !visible;
    }

    // --- Talking to the API -------------------------------------------------

    class ApiError extends Error {
        constructor(status, message) {
            super(message);
            this.status = status;
        }
    }

    const connection = {
        reachable: true,
        unauthorised: false,
    };

    function noteReachable() {
        connection.reachable = true;
        const line = byId('connection');
        line.dataset.state = connection.unauthorised ? 'unauthorised' : 'live';
        line.textContent = connection.unauthorised ? 'Access token needed' : 'Live: refreshed every second';
    }

    function noteUnreachable() {
        connection.reachable = false;
        const line = byId('connection');
        line.dataset.state = 'unreachable';
        line.textContent = 'Cannot reach the emulator (stopped?): still trying every second';
    }

    function noteAuthorisation(status) {
        connection.unauthorised = status === 401;
        show(byId('auth-message'), connection.unauthorised);
    }

    // One API call: the parsed JSON body (null for none). An answer other than
    // 2xx throws an ApiError with the body's "error" text; a network failure
    // throws a TypeError from fetch.
    async function api(method, path, options) {
        const init = {method, cache: 'no-store', credentials: 'same-origin', headers: {Accept: 'application/json'}};
        if (options && options.body !== undefined) {
            init.headers['Content-Type'] = 'application/json';
            init.body = JSON.stringify(options.body);
        }
        let response;
        try {
            response = await fetch(apiUrl(path, options && options.query), init);
        } catch (failure) {
            noteUnreachable();
            throw failure;
        }
        const text = await response.text();
        const wasUnreachable = !connection.reachable;
        noteAuthorisation(response.status);
        noteReachable();
        if (wasUnreachable) {
            // The emulator may have been restarted meanwhile, its request
            // numbers with it: read everything afresh.
            requests.startOver();
        }
        let body = null;
        if (text !== '') {
            try {
                body = JSON.parse(text);
            } catch (_) {
                body = null;
            }
        }
        if (!response.ok) {
            const message = body && typeof body.error === 'string' ? body.error : 'HTTP ' + response.status;
            throw new ApiError(response.status, message);
        }
        return body;
    }

    function describeFailure(failure) {
        if (failure instanceof ApiError) {
            return failure.message + ' (HTTP ' + failure.status + ')';
        }
        return 'the emulator cannot be reached';
    }

    let actionTimer = null;

    function tellAction(message, isError) {
        const banner = byId('action-message');
        banner.textContent = message;
        banner.classList.toggle('banner-error', Boolean(isError));
        show(banner, true);
        clearTimeout(actionTimer);
        actionTimer = setTimeout(() => show(banner, false), 6000);
    }

    // --- Requests -----------------------------------------------------------

    const statusFilterPattern = /^[1-5]([0-9]{2}|xx)$/i;

    function formatLatency(ms) {
        if (typeof ms !== 'number') {
            return '';
        }
        return ms < 100 ? ms.toFixed(2) : ms.toFixed(0);
    }

    // "2026-12-23T02:01:02.345Z" shown as "02:01:02.345"; anything else as it came.
    function formatTime(time) {
        const match = /T(\d{2}:\d{2}:\d{2}(\.\d+)?)/.exec(String(time));
        return match ? match[1] : String(time);
    }

    function statusClass(entry) {
        if (entry.status === null || entry.status === undefined) {
            return 'status-dropped';
        }
        // The listing's 400 with declared defaults is the service's normal
        // answer, so it must not look like a failure.
        if (entry.defaultsIncluded === true) {
            return 'status-defaults';
        }
        return 'status-' + String(entry.status).charAt(0) + 'xx';
    }

    function statusCell(entry, statusText) {
        const cell = element('td', 'status');
        cell.append(element('span', 'status-code', statusText));
        if (entry.defaultsIncluded === true) {
            const note = element('span', 'status-note', 'defaults included');
            note.setAttribute('title',
                              'The service answers 400 to a listing that returns declared defaults for unset settings');
            cell.append(note);
        }
        return cell;
    }

    function targetCell(entry) {
        const cell = element('td', 'target');
        cell.setAttribute('title', String(entry.target));
        if (entry.scope === null || entry.scope === undefined) {
            cell.append(element('span', 'raw-target', entry.target));
            return cell;
        }
        cell.append(element('span', 'scope', entry.scope), element('span', 'sep', ' / '),
                    element('span', 'user', entry.user), element('span', 'sep', ' / '));
        if (entry.key === null || entry.key === undefined) {
            cell.append(element('span', 'listing', '(all settings)'));
        } else {
            cell.append(element('span', 'key', entry.key));
        }
        return cell;
    }

    function bodyBlock(title, part, className) {
        const block = element('div', 'body-block ' + className);
        const heading = element('h4', null, title);
        block.append(heading);
        if (!part) {
            block.append(element('p', 'empty', '(none)'));
            return block;
        }
        if (part.body === '' && !part.truncated) {
            block.append(element('p', 'empty', '(empty)'));
        } else {
            block.append(element('pre', 'body', part.body));
        }
        if (part.truncated) {
            block.append(element('p', 'truncated', '(truncated, ' + part.size + ' bytes in all)'));
        }
        return block;
    }

    function requestRows(entry, columnCount) {
        const row = element('tr', 'request ' + statusClass(entry));
        row.dataset.id = String(entry.id);
        row.dataset.method = String(entry.method);
        row.dataset.status = entry.status === null || entry.status === undefined ? 'dropped' : String(entry.status);
        if (entry.key !== null && entry.key !== undefined) {
            row.dataset.key = String(entry.key);
        }
        if (entry.user !== null && entry.user !== undefined) {
            row.dataset.user = String(entry.user);
        }

        const toggle = element('button', 'expand', '▸');
        toggle.type = 'button';
        toggle.setAttribute('aria-expanded', 'false');
        toggle.setAttribute('aria-label', 'Show the bodies');
        const toggleCell = element('td', 'col-expand');
        toggleCell.append(toggle);

        const time = element('td', 'time', formatTime(entry.time));
        time.setAttribute('title', String(entry.time));
        row.append(toggleCell, time, element('td', 'method', entry.method), targetCell(entry),
                   statusCell(entry, row.dataset.status), element('td', 'num latency', formatLatency(entry.latencyMs)),
                   element('td', 'fault', entry.fault === null || entry.fault === undefined ? '' : entry.fault));

        // The bodies are built on the first opening only: most rows are never opened.
        const detail = element('tr', 'request-detail');
        detail.hidden = true;
        const detailCell = element('td');
        detailCell.colSpan = columnCount;
        detail.append(detailCell);

        const flip = () => {
            const opening = detail.hidden;
            if (opening && detailCell.childElementCount === 0) {
                const full = element('p', 'detail-target');
                full.append(element('span', 'label', 'Target '), element('code', null, entry.target));
                detailCell.append(full);
                for (const [label, value, name] of [['traceparent ', entry.traceparent, 'detail-traceparent'],
                                                    ['X-Request-Id ', entry.requestId, 'detail-request-id']]) {
                    if (value !== null && value !== undefined) {
                        const line = element('p', name);
                        line.append(element('span', 'label', label), element('code', null, value));
                        detailCell.append(line);
                    }
                }
                const responseBlock = bodyBlock('Response body', entry.response, 'response-body');
                const wire = entry.responseOnWire;
                if (wire !== null && wire !== undefined && entry.response) {
                    responseBlock.append(element('p', 'on-wire', String(entry.response.size) + ' bytes, sent as ' +
                                                 String(wire.size) + ' bytes of ' + String(wire.encoding)));
                }
                detailCell.append(bodyBlock('Request body', entry.request, 'request-body'), responseBlock);
            }
            detail.hidden = !opening;
            row.classList.toggle('open', opening);
            toggle.textContent = opening ? '▾' : '▸';
            toggle.setAttribute('aria-expanded', String(opening));
        };
        row.addEventListener('click', (event) => {
            // Selecting text in a row should not open or close it.
            if (event.target === toggle || !String(window.getSelection() || '')) {
                flip();
            }
        });
        return [row, detail];
    }

    const requests = {
        newestId: null,
        capacity: null,
        generation: 0,
        filters: {scope: '', user: '', status: ''},

        startOver() {
            this.generation += 1;
            this.newestId = null;
            byId('requests-body').replaceChildren();
            byId('requests-summary').textContent = '';
            this.showEmpty();
        },

        rowCount() {
            return byId('requests-body').querySelectorAll('tr.request').length;
        },

        showEmpty() {
            const filtered = Object.values(this.filters).some((value) => value !== '');
            const empty = byId('requests-empty');
            empty.textContent = filtered ? 'No recorded request matches the filters.' : 'No requests recorded yet.';
            show(empty, this.rowCount() === 0);
        },

        async poll() {
            const generation = this.generation;
            // A long history comes in several answers, oldest first; each
            // says whether more follow.
            for (let more = true; more;) {
                const query = {after: this.newestId, ...this.filters};
                let answer;
                try {
                    answer = await api('GET', 'api/requests', {query});
                } catch (failure) {
                    if (failure instanceof ApiError && generation === this.generation) {
                        const problem = byId('requests-error');
                        problem.textContent = failure.status === 401 ? '' : 'Requests: ' + describeFailure(failure);
                        show(problem, failure.status !== 401);
                    }
                    return;
                }
                if (generation !== this.generation || !answer) {
                    return; // the filters changed meanwhile; this answer is for the old ones
                }
                show(byId('requests-error'), false);
                this.apply(answer);
                more = answer.more === true && (answer.requests || []).length > 0;
            }
        },

        apply(answer) {
            const capacity = Number(answer.capacity);
            this.capacity = capacity;
            const body = byId('requests-body');
            const columnCount = byId('requests-table').tHead.rows[0].cells.length;
            // Newest first in the answer, and so on the page: the new ones
            // go, in their order, before those already shown.
            const fresh = document.createDocumentFragment();
            let newest = this.newestId;
            for (const entry of answer.requests || []) {
                if (this.newestId !== null && entry.id <= this.newestId) {
                    continue; // already shown, from an answer that crossed this one
                }
                fresh.append(...requestRows(entry, columnCount));
                newest = newest === null ? entry.id : Math.max(newest, entry.id);
            }
            this.newestId = newest;
            body.prepend(fresh);
            const rows = body.querySelectorAll('tr.request');
            for (let index = capacity; index < rows.length; ++index) {
                rows[index].nextElementSibling.remove();
                rows[index].remove();
            }

            // Unfiltered, the page holds every request the emulator keeps.
            const filtered = Object.values(this.filters).some((value) => value !== '');
            byId('requests-summary').textContent =
                answer.recorded + ' recorded in all, ' +
                (filtered ? this.rowCount() + ' of those kept match the filters' : 'last ' + this.rowCount() + ' kept') +
                ' (at most ' + capacity + ')';
            this.showEmpty();
        },

        readFilters() {
            const status = byId('filter-status');
            const statusText = status.value.trim();
            const statusOk = statusText === '' || statusFilterPattern.test(statusText);
            status.classList.toggle('invalid', !statusOk);
            const next = {
                scope: byId('filter-scope').value,
                user: byId('filter-user').value,
                status: statusOk ? statusText.toLowerCase() : this.filters.status,
            };
            const changed = Object.keys(next).some((name) => next[name] !== this.filters[name]);
            this.filters = next;
            return changed;
        },

        async forget() {
            try {
                await api('DELETE', 'api/requests');
                tellAction('Recorded requests forgotten.');
            } catch (failure) {
                tellAction('Could not forget the requests: ' + describeFailure(failure), true);
            }
            this.startOver();
            refreshNow();
        },
    };

    // --- Stored preferences -------------------------------------------------

    function settingsLine(label, settings) {
        const names = Object.keys(settings || {}).sort();
        const line = element('p', 'declared');
        line.append(element('span', 'label', label + ': '));
        if (names.length === 0) {
            line.append(element('span', 'empty', 'none'));
            return line;
        }
        names.forEach((name, index) => {
            if (index > 0) {
                line.append(document.createTextNode(', '));
            }
            const item = element('span', 'declared-setting');
            item.dataset.name = name;
            item.append(element('code', 'name', name), document.createTextNode(' = '),
                        element('code', 'value', settings[name]));
            line.append(item);
        });
        return line;
    }

    function userBlock(scope, user) {
        const block = element('div', 'user-block');
        block.dataset.scope = scope;
        block.dataset.user = user.user;

        const head = element('div', 'user-head');
        const title = element('h4', 'user-name');
        title.append(element('span', 'label', 'user '), element('span', 'user', user.user));
        const clear = element('button', 'clear-user', 'Clear this user');
        clear.type = 'button';
        clear.addEventListener('click', () => clearUser(scope, user.user));
        head.append(title, clear);

        const table = element('table', 'grid settings');
        const headRow = table.createTHead().insertRow();
        for (const heading of ['Setting', 'Value', 'Default', 'From']) {
            headRow.append(element('th', null, heading));
        }
        const rows = table.createTBody();
        for (const setting of user.settings || []) {
            const row = rows.insertRow();
            row.className = setting.stored ? 'setting stored' : 'setting declared-default';
            row.dataset.name = String(setting.name);
            row.dataset.stored = String(Boolean(setting.stored));
            const fallback = setting.default === null || setting.default === undefined;
            row.append(element('td', 'name', setting.name), element('td', 'value', setting.value),
                       element('td', fallback ? 'default none' : 'default', fallback ? '—' : setting.default),
                       element('td', 'origin', setting.stored ? 'stored' : 'default'));
        }
        block.append(head, table);
        return block;
    }

    function scopeBlock(scope) {
        const block = element('section', 'scope-block');
        block.dataset.scope = scope.scope;
        const title = element('h3', 'scope-name');
        title.append(element('span', 'label', 'scope '), element('span', 'scope', scope.scope));
        block.append(title, settingsLine('Declared', scope.declared));
        const users = scope.users || [];
        if (users.length === 0) {
            block.append(element('p', 'empty no-users', 'No user has stored anything in this scope.'));
        }
        for (const user of users) {
            block.append(userBlock(scope.scope, user));
        }
        return block;
    }

    const preferences = {
        shown: null,

        async poll() {
            let answer;
            try {
                answer = await api('GET', 'api/preferences');
            } catch (_) {
                return;
            }
            // Rebuilt only when something changed, so a refresh does not take
            // a button from under the pointer.
            const text = JSON.stringify(answer);
            if (text === this.shown) {
                return;
            }
            this.shown = text;
            this.render(answer || {});
        },

        render(answer) {
            const global = byId('global-settings');
            global.replaceChildren(settingsLine('Declared for every scope', answer.settings));
            const scopes = answer.scopes || [];
            byId('preferences').replaceChildren(...scopes.map(scopeBlock));
            show(byId('preferences-empty'), scopes.length === 0);
        },
    };

    async function clearUser(scope, user) {
        if (!window.confirm('Remove every preference stored for user "' + user + '" in scope "' + scope + '"?')) {
            return;
        }
        const path = 'api/preferences/' + encodeURIComponent(scope) + '/' + encodeURIComponent(user);
        try {
            const answer = await api('DELETE', path);
            tellAction('Removed ' + (answer ? answer.removed : 0) + ' preference(s) of user "' + user + '".');
        } catch (failure) {
            tellAction('Could not clear the user: ' + describeFailure(failure), true);
        }
        refreshNow();
    }

    async function resetEverything() {
        if (!window.confirm('Remove every stored preference of every user in every scope?')) {
            return;
        }
        try {
            const answer = await api('DELETE', 'api/preferences');
            tellAction('Removed ' + (answer ? answer.removed : 0) + ' preference(s).');
        } catch (failure) {
            tellAction('Could not reset: ' + describeFailure(failure), true);
        }
        refreshNow();
    }

    // --- Fault injection ----------------------------------------------------

    const faultFields = ['failureRate', 'status', 'retryAfterSeconds', 'dropRate', 'latency'];

    function faultFieldText(value) {
        return value === null || value === undefined ? '' : String(value);
    }

    const faults = {
        state: null,
        edited: new Set(),

        async poll() {
            try {
                this.show(await api('GET', 'api/faults'));
            } catch (failure) {
                // Unreachable or unauthorised is said by the connection line
                // or the token message; anything else here.
                if (failure instanceof ApiError && failure.status !== 401) {
                    byId('faults-description').textContent = 'Fault settings unavailable: ' + describeFailure(failure);
                }
            }
        },

        show(state) {
            if (!state) {
                return;
            }
            this.state = state;
            const enabled = Boolean(state.enabled);
            byId('faults-section').dataset.enabled = String(enabled);
            // The state beside the button, the action on it; no aria-pressed,
            // which the label, changing with the state, would contradict.
            setText(byId('faults-state'), enabled ? 'Faults: on' : 'Faults: off');
            const toggle = byId('faults-toggle');
            setText(toggle, enabled ? 'Turn off' : 'Turn on');
            toggle.setAttribute('aria-label', enabled ? 'Turn off fault injection' : 'Turn on fault injection');
            setText(byId('faults-description'),
                    (enabled ? '' : 'No fault at all, not even from a header, until turned on. Settings: ') +
                        String(state.description || ''));
            // A field being edited keeps what the developer typed.
            for (const name of faultFields) {
                const input = byId('fault-' + name);
                if (!this.edited.has(name) && document.activeElement !== input) {
                    input.value = faultFieldText(state[name]);
                }
            }
        },

        async put(change) {
            const problem = byId('faults-error');
            try {
                const state = await api('PUT', 'api/faults', {body: change});
                show(problem, false);
                for (const name of Object.keys(change)) {
                    this.edited.delete(name);
                }
                this.show(state);
                return true;
            } catch (failure) {
                problem.textContent = describeFailure(failure);
                show(problem, true);
                return false;
            }
        },

        toggle() {
            const enabled = Boolean(this.state && this.state.enabled);
            this.put({enabled: !enabled});
        },

        // Only the fields that differ from the emulator's state are sent.
        // Numbers go as numbers when they read as such; anything else goes
        // as typed, for the emulator to say what is wrong with it.
        apply() {
            const change = {};
            for (const name of faultFields) {
                const text = byId('fault-' + name).value.trim();
                if (this.state && text === faultFieldText(this.state[name])) {
                    continue;
                }
                if (name === 'latency') {
                    change[name] = text;
                } else if (text === '' && name === 'retryAfterSeconds') {
                    change[name] = null;
                } else {
                    change[name] = text !== '' && Number.isFinite(Number(text)) ? Number(text) : text;
                }
            }
            if (Object.keys(change).length === 0) {
                return;
            }
            this.put(change).then((applied) => {
                if (applied) {
                    tellAction('Fault settings changed.');
                }
            });
        },
    };

    // --- Refreshing ---------------------------------------------------------

    let timer = null;
    let round = 0;

    // One round of refreshing, then the next a second later. A round started
    // out of turn (after an action, a filter change) takes over the timer;
    // the round it interrupts does not schedule another.
    async function refreshNow() {
        clearTimeout(timer);
        round += 1;
        const mine = round;
        await Promise.all([requests.poll(), preferences.poll(), faults.poll()]);
        if (mine === round) {
            timer = setTimeout(refreshNow, pollIntervalMs);
        }
    }

    function wire() {
        let filterTimer = null;
        const filters = byId('request-filters');
        filters.addEventListener('submit', (event) => event.preventDefault());
        filters.addEventListener('input', () => {
            clearTimeout(filterTimer);
            filterTimer = setTimeout(() => {
                if (requests.readFilters()) {
                    requests.startOver();
                    refreshNow();
                }
            }, 250);
        });
        byId('forget-requests').addEventListener('click', () => requests.forget());
        byId('reset-all').addEventListener('click', resetEverything);
        byId('faults-toggle').addEventListener('click', () => faults.toggle());
        const faultForm = byId('faults-form');
        faultForm.addEventListener('input', (event) => {
            if (event.target.name) {
                faults.edited.add(event.target.name);
            }
        });
        faultForm.addEventListener('submit', (event) => {
            event.preventDefault();
            faults.apply();
        });
    }

    wire();
    requests.readFilters();
    requests.showEmpty();
    refreshNow();
})();
