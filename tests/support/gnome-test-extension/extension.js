// Test sessions only. The shell starts in the overview, whose live clones would keep every
// window drawing and hide what a real desktop does to covered windows: it is closed once the
// shell has started. Eval (refused by default) is opened, so that the test can drive the shell
// as a user would (minimise, raise, open the top bar's menu).
/* exported init */
const Main = imports.ui.main;

function init() {
    return {
        enable() {
            global.context.unsafe_mode = true;
            const hide = () => Main.overview.hide();
            if (Main.layoutManager._startingUp)
                Main.layoutManager.connect('startup-complete', hide);
            else
                hide();
        },
        disable() {},
    };
}
