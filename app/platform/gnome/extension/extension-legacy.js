// The loader for GNOME 43 and 44 (legacy imports): hands the shell's libraries to the logic.
/* exported init */
const {Gio, GLib, Meta, Shell, Clutter, St} = imports.gi;
const Main = imports.ui.main;
const PanelMenu = imports.ui.panelMenu;
const PopupMenu = imports.ui.popupMenu;
const Me = imports.misc.extensionUtils.getCurrentExtension();

function init() {
    return Me.imports.lumaret.createLumaret({Gio, GLib, Meta, Shell, Clutter, St, Main, PanelMenu, PopupMenu},
        Me.metadata);
}
