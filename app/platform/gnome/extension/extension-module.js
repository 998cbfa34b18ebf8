// The loader for GNOME 45 and later (ES modules): hands the shell's libraries to the logic.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import Clutter from 'gi://Clutter';
import St from 'gi://St';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import * as PanelMenu from 'resource:///org/gnome/shell/ui/panelMenu.js';
import * as PopupMenu from 'resource:///org/gnome/shell/ui/popupMenu.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

import {createLumaret} from './lumaret.js';

export default class LumaretExtension extends Extension {
    enable() {
        this._lumaret = createLumaret({Gio, GLib, Meta, Shell, Clutter, St, Main, PanelMenu, PopupMenu},
            this.metadata);
        this._lumaret.enable();
    }

    disable() {
        this._lumaret?.disable();
        this._lumaret = null;
    }
}
