// Lumaret's GNOME Shell extension: the logic, shared by both loaders (extension.js for the legacy
// import system of GNOME 43/44, and for the ES modules of GNOME 45 and later). It exports on the
// session bus the browser windows' list and the pixels of one window, answering Lumaret's own
// executable only, and shows Lumaret's status item in the top bar while the application runs.
//
// Nothing here imports: the loader hands the shell's libraries in (`shell`), so this one file
// serves both import systems. The few pure functions below are what the tests load with gjs.

/* exported createLumaret, cropOf, covers, executableAllowed, SHELL_BUS_NAME */

var SHELL_BUS_NAME = 'app.lumaret.Lumaret.Shell';
var SHELL_OBJECT_PATH = '/app/lumaret/Lumaret/Shell';
var SHELL_INTERFACE = 'app.lumaret.Lumaret.Shell1';
var APP_BUS_NAME = 'app.lumaret.Lumaret';
var STATUS_OBJECT_PATH = '/app/lumaret/Lumaret/StatusItem';
var STATUS_INTERFACE = 'app.lumaret.Lumaret.StatusItem1';

var SHELL_XML = `<node>
  <interface name="${SHELL_INTERFACE}">
    <method name="ListWindows">
      <arg type="aa{sv}" direction="out" name="windows"/>
    </method>
    <method name="CaptureWindow">
      <arg type="t" direction="in" name="id"/>
      <arg type="s" direction="in" name="format"/>
      <arg type="u" direction="in" name="timeout_ms"/>
      <arg type="a{sv}" direction="out" name="info"/>
      <arg type="ay" direction="out" name="data"/>
    </method>
    <property name="Version" type="u" access="read"/>
  </interface>
</node>`;

var STATUS_XML = `<node>
  <interface name="${STATUS_INTERFACE}">
    <method name="GetLayout">
      <arg type="s" direction="out" name="state"/>
      <arg type="s" direction="out" name="tooltip"/>
      <arg type="s" direction="out" name="label"/>
      <arg type="a(sb)" direction="out" name="items"/>
    </method>
    <method name="Activate">
      <arg type="u" direction="in" name="index"/>
    </method>
    <signal name="Changed"/>
  </interface>
</node>`;

// A covered or minimised window's client draws again once its surface is painted somewhere: a
// tiny clone on the stage does that. A page that changed meanwhile commits a frame within about
// 70 ms; a page that did not change commits nothing, so the wait for a frame ends after this.
var SETTLE_MS = 150;

// The part of a window's buffer that is its frame (the buffer holds client-side shadows around
// it), in the pixels of a texture `textureWidth` wide painted from a buffer `buffer.width` wide.
function cropOf(frame, buffer, textureWidth) {
    const scale = buffer.width > 0 ? textureWidth / buffer.width : 1;
    const x = Math.max(0, frame.x - buffer.x);
    const y = Math.max(0, frame.y - buffer.y);
    const width = Math.min(frame.width, buffer.width - x);
    const height = Math.min(frame.height, buffer.height - y);
    return {
        x: Math.round(x * scale), y: Math.round(y * scale),
        width: Math.max(0, Math.round(width * scale)), height: Math.max(0, Math.round(height * scale)),
    };
}

// Whether rectangle `above` hides any part of rectangle `below`.
function covers(above, below) {
    return above.x < below.x + below.width && below.x < above.x + above.width &&
        above.y < below.y + below.height && below.y < above.y + above.height;
}

// Whether a caller whose /proc/PID/exe reads `exe` may ask. The link of a replaced or deleted
// file ends in " (deleted)" and matches nothing.
function executableAllowed(exe, allowed) {
    return typeof exe === 'string' && exe.length > 0 && allowed.includes(exe);
}

function rectOf(r) {
    return {x: r.x, y: r.y, width: r.width, height: r.height};
}

// `shell`: {Gio, GLib, Meta, Shell, Clutter, St, Main, PanelMenu, PopupMenu}; `metadata`: the
// extension's metadata.json, whose "lumaret-executables" names who may call.
function createLumaret(shell, metadata) {
    const {Gio, GLib, Meta, Shell, Clutter, St, Main, PanelMenu, PopupMenu} = shell;
    const allowed = metadata['lumaret-executables'] || [];
    const ERROR = `${SHELL_INTERFACE}.Error`;

    function dbusError(name, message) {
        const e = new Error(message);
        e.dbusName = `${ERROR}.${name}`;
        return e;
    }

    function callerPid(sender) {
        return new Promise((resolve, reject) => {
            Gio.DBus.session.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                'GetConnectionUnixProcessID', new GLib.Variant('(s)', [sender]), new GLib.VariantType('(u)'),
                Gio.DBusCallFlags.NONE, 2000, null, (connection, result) => {
                    try {
                        resolve(connection.call_finish(result).deepUnpack()[0]);
                    } catch (e) {
                        reject(e);
                    }
                });
        });
    }

    // Any program of the session can reach this object; only Lumaret's own executable (never an
    // interpreter, which would let every script in) is answered.
    async function checkCaller(invocation) {
        const sender = invocation.get_sender();
        let exe = '';
        let pid = 0;
        try {
            pid = await callerPid(sender);
            exe = GLib.file_read_link(`/proc/${pid}/exe`);
        } catch (e) {
            exe = '';
        }
        if (!executableAllowed(exe, allowed)) {
            throw dbusError('AccessDenied',
                `Only Lumaret may read windows here (${allowed.join(', ') || 'no executable configured'}); ` +
                `the caller is ${exe || 'an unknown program'} (pid ${pid})`);
        }
    }

    function normalWindows() {
        // Bottom to top, as the stage stacks them.
        return global.get_window_actors()
            .map(actor => actor.get_meta_window())
            .filter(w => w && w.get_window_type() === Meta.WindowType.NORMAL);
    }

    function describe(window, stacking) {
        const workspace = window.get_workspace();
        const active = global.workspace_manager.get_active_workspace();
        const v = (type, value) => new GLib.Variant(type, value);
        const frame = window.get_frame_rect();
        const buffer = window.get_buffer_rect();
        return {
            'id': v('t', window.get_id()),
            'pid': v('i', window.get_pid()),
            'title': v('s', window.get_title() || ''),
            'wm-class': v('s', window.get_wm_class() || ''),
            'app-id': v('s', window.get_gtk_application_id() || window.get_sandboxed_app_id() || ''),
            'frame': v('(iiii)', [frame.x, frame.y, frame.width, frame.height]),
            'buffer': v('(iiii)', [buffer.x, buffer.y, buffer.width, buffer.height]),
            'minimized': v('b', window.minimized),
            'workspace': v('i', workspace ? workspace.index() : -1),
            'on-current-workspace': v('b', window.is_on_all_workspaces() || workspace === active),
            'stacking': v('u', stacking),
            'wayland': v('b', window.get_client_type() === Meta.WindowClientType.WAYLAND),
        };
    }

    function listWindows() {
        const windows = normalWindows();
        const out = [];
        for (let i = windows.length - 1; i >= 0; i--) out.push(describe(windows[i], windows.length - 1 - i));
        return out;
    }

    // Whether the client may have stopped drawing: minimised, elsewhere, or partly covered by a
    // window above it (mutter sends no frame callbacks to a surface nobody sees).
    function mayBeStale(window) {
        if (window.minimized || !window.showing_on_its_workspace()) return true;
        const active = global.workspace_manager.get_active_workspace();
        if (!window.is_on_all_workspaces() && window.get_workspace() !== active) return true;
        const windows = normalWindows();
        const frame = rectOf(window.get_frame_rect());
        for (let i = windows.indexOf(window) + 1; i < windows.length; i++) {
            const w = windows[i];
            if (w.minimized || !(w.is_on_all_workspaces() || w.get_workspace() === active)) continue;
            if (covers(rectOf(w.get_frame_rect()), frame)) return true;
        }
        return false;
    }

    function findWindow(id) {
        return normalWindows().find(w => w.get_id() === id) || null;
    }

    function sleepUnless(ms, emitter, signal) {
        return new Promise(resolve => {
            let timer = 0;
            let handler = 0;
            const done = () => {
                if (timer) GLib.source_remove(timer);
                if (handler) emitter.disconnect(handler);
                timer = handler = 0;
                resolve();
            };
            timer = GLib.timeout_add(GLib.PRIORITY_DEFAULT, Math.max(1, ms), () => {
                timer = 0;
                done();
                return GLib.SOURCE_REMOVE;
            });
            if (emitter) handler = emitter.connect(signal, done);
        });
    }

    function composite(texture, crop, stream) {
        return new Promise((resolve, reject) => {
            Shell.Screenshot.composite_to_stream(texture, crop.x, crop.y, crop.width, crop.height, 1,
                null, 0, 0, 1, stream, (source, result) => {
                    try {
                        resolve(Shell.Screenshot.composite_to_stream_finish(result));
                    } catch (e) {
                        reject(e);
                    }
                });
        });
    }

    async function capture(id, format, timeoutMs) {
        const started = GLib.get_monotonic_time();
        const left = () => timeoutMs - (GLib.get_monotonic_time() - started) / 1000;
        let window = findWindow(id);
        const actor = window && window.get_compositor_private();
        if (!actor) throw dbusError('NoSuchWindow', `No window ${id}`);
        let clone = null;
        let settled = 0;
        try {
            if (mayBeStale(window)) {
                clone = new Clutter.Clone({source: actor, width: 4, height: 4, opacity: 1});
                global.stage.add_child(clone);
                const t = GLib.get_monotonic_time();
                await sleepUnless(Math.min(SETTLE_MS, left()), actor, 'damaged');
                settled = (GLib.get_monotonic_time() - t) / 1000;
            }
            window = findWindow(id);
            if (!window || !window.get_compositor_private()) throw dbusError('NoSuchWindow', `Window ${id} closed`);
            const content = actor.paint_to_content(null);
            const texture = content && content.get_texture();
            if (!texture) throw dbusError('Failed', `Window ${id} has no pixels`);
            const crop = cropOf(rectOf(window.get_frame_rect()), rectOf(window.get_buffer_rect()), texture.get_width());
            if (crop.width <= 0 || crop.height <= 0) throw dbusError('Failed', `Window ${id} is empty`);
            const stream = Gio.MemoryOutputStream.new_resizable();
            const pixbuf = await composite(texture, crop, stream);
            if (left() <= 0) throw dbusError('Timeout', `Capture of window ${id} took longer than ${timeoutMs} ms`);
            const info = {
                'width': new GLib.Variant('u', pixbuf.get_width()),
                'height': new GLib.Variant('u', pixbuf.get_height()),
                'format': new GLib.Variant('s', format),
                'kept-fresh': new GLib.Variant('b', clone !== null),
                'settle-ms': new GLib.Variant('d', settled),
            };
            let bytes;
            if (format === 'raw') {
                info['stride'] = new GLib.Variant('u', pixbuf.get_rowstride());
                info['channels'] = new GLib.Variant('u', pixbuf.get_n_channels());
                bytes = pixbuf.read_pixel_bytes();
            } else {
                stream.close(null);
                bytes = stream.steal_as_bytes();
            }
            return [info, bytes];
        } finally {
            if (clone) clone.destroy();
        }
    }

    function withDeadline(promise, ms, what) {
        let timer = 0;
        const timeout = new Promise((resolve, reject) => {
            timer = GLib.timeout_add(GLib.PRIORITY_DEFAULT, Math.max(1, ms), () => {
                timer = 0;
                reject(dbusError('Timeout', `${what} took longer than ${ms} ms`));
                return GLib.SOURCE_REMOVE;
            });
        });
        return Promise.race([promise, timeout]).finally(() => {
            if (timer) GLib.source_remove(timer);
        });
    }

    function answer(invocation, work) {
        work().then(value => invocation.return_value(value)).catch(e => {
            if (e.dbusName) {
                invocation.return_dbus_error(e.dbusName, e.message);
            } else {
                logError(e, 'Lumaret');
                invocation.return_dbus_error(`${ERROR}.Failed`, String(e.message || e));
            }
        });
    }

    const service = {
        get Version() {
            return 1;
        },
        ListWindowsAsync(params, invocation) {
            answer(invocation, async () => {
                await checkCaller(invocation);
                return new GLib.Variant('(aa{sv})', [listWindows()]);
            });
        },
        CaptureWindowAsync(params, invocation) {
            answer(invocation, async () => {
                await checkCaller(invocation);
                const [id, format, timeoutMs] = params;
                if (format !== 'png' && format !== 'raw') throw dbusError('InvalidArgs', `Unknown format "${format}"`);
                const ms = Math.max(1, Math.min(timeoutMs, 60000));
                const [info, bytes] = await withDeadline(capture(id, format, ms), ms, `Capture of window ${id}`);
                return GLib.Variant.new_tuple([
                    new GLib.Variant('a{sv}', info),
                    GLib.Variant.new_from_bytes(new GLib.VariantType('ay'), bytes, true),
                ]);
            });
        },
    };

    // The status item: Lumaret's state and its control view's actions, as the application
    // publishes them on the bus; shown only while the application owns its name.
    const StatusProxy = Gio.DBusProxy.makeProxyWrapper(STATUS_XML);
    let indicator = null;
    let proxy = null;
    let changedId = 0;

    const ICONS = {
        capturing: 'media-record-symbolic',
        paused: 'media-playback-pause-symbolic',
        attention: 'dialog-warning-symbolic',
    };

    function refreshStatus() {
        if (!proxy || !indicator) return;
        proxy.GetLayoutRemote((result, error) => {
            if (error || !indicator) return;
            const [state, tooltip, label, items] = result;
            indicator._lumaretIcon.icon_name = ICONS[state] || ICONS.capturing;
            indicator._lumaretState = state;
            // A pause that ends by itself says when, beside the icon.
            indicator._lumaretLabel.text = label;
            indicator._lumaretLabel.visible = label !== '';
            indicator.accessible_name = tooltip ? `Lumaret: ${tooltip}` : 'Lumaret';
            indicator.menu.removeAll();
            if (tooltip) {
                const header = new PopupMenu.PopupMenuItem(tooltip, {reactive: false});
                indicator.menu.addMenuItem(header);
            }
            items.forEach(([title, enabled], index) => {
                if (!title) {
                    indicator.menu.addMenuItem(new PopupMenu.PopupSeparatorMenuItem());
                    return;
                }
                const item = new PopupMenu.PopupMenuItem(title);
                item.setSensitive(enabled);
                item.connect('activate', () => proxy && proxy.ActivateRemote(index, () => {}));
                indicator.menu.addMenuItem(item);
            });
        });
    }

    function showStatus() {
        if (indicator) return;
        indicator = new PanelMenu.Button(0.0, 'Lumaret', false);
        const box = new St.BoxLayout({style_class: 'panel-status-menu-box'});
        indicator._lumaretIcon = new St.Icon({icon_name: ICONS.capturing, style_class: 'system-status-icon'});
        indicator._lumaretLabel = new St.Label({text: '', visible: false, y_align: Clutter.ActorAlign.CENTER});
        box.add_child(indicator._lumaretIcon);
        box.add_child(indicator._lumaretLabel);
        indicator.add_child(box);
        Main.panel.addToStatusArea(metadata.uuid, indicator);
        proxy = new StatusProxy(Gio.DBus.session, APP_BUS_NAME, STATUS_OBJECT_PATH, (p, error) => {
            if (!error) refreshStatus();
        });
        changedId = proxy.connectSignal('Changed', refreshStatus);
    }

    function hideStatus() {
        if (proxy && changedId) proxy.disconnectSignal(changedId);
        proxy = null;
        changedId = 0;
        if (indicator) indicator.destroy();
        indicator = null;
    }

    let exported = null;
    let nameId = 0;
    let watchId = 0;

    return {
        enable() {
            exported = Gio.DBusExportedObject.wrapJSObject(SHELL_XML, service);
            exported.export(Gio.DBus.session, SHELL_OBJECT_PATH);
            nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, SHELL_BUS_NAME, Gio.BusNameOwnerFlags.NONE,
                null, null);
            watchId = Gio.bus_watch_name_on_connection(Gio.DBus.session, APP_BUS_NAME, Gio.BusNameWatcherFlags.NONE,
                showStatus, hideStatus);
        },
        disable() {
            if (watchId) Gio.bus_unwatch_name(watchId);
            watchId = 0;
            hideStatus();
            if (nameId) Gio.bus_unown_name(nameId);
            nameId = 0;
            if (exported) exported.unexport();
            exported = null;
        },
        // For the tests that drive the top bar the way a user does.
        statusItem() {
            return indicator;
        },
    };
}
