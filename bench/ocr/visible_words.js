// Runs in a page: every visible word with its font size and contrast kind, as
// [word, font px, kind, "full" | "partial"]. One function expression, evaluated by the corpus
// generator through playwright and embedded in the pages shown to real browsers.
(function visibleWords() {
  const W = window.innerWidth;
  const H = window.innerHeight;
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const lum = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const background = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c[3] > 0.5) return c;
    }
    return [255, 255, 255, 1];
  };
  const blend = (fg, bg) => fg.slice(0, 3).map((v, i) => v * fg[3] + bg[i] * (1 - fg[3]));
  const clipOf = (el) => {
    let box = { left: 0, top: 0, right: W, bottom: H };
    for (let e = el.parentElement; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') {
        const r = e.getBoundingClientRect();
        box = { left: Math.max(box.left, r.left), top: Math.max(box.top, r.top),
          right: Math.min(box.right, r.right), bottom: Math.min(box.bottom, r.bottom) };
      }
    }
    return box;
  };
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    const cs = getComputedStyle(el);
    if (cs.visibility !== 'visible' || cs.display === 'none' || el.closest('style,script,head')) continue;
    const fg = parse(cs.color);
    const bg = background(el);
    const fgl = lum(blend(fg, bg));
    const bgl = lum(bg);
    const contrast = (Math.max(fgl, bgl) + 0.05) / (Math.min(fgl, bgl) + 0.05);
    const sat = Math.max(...bg.slice(0, 3)) - Math.min(...bg.slice(0, 3));
    let kind;
    if (fgl > bgl) kind = sat > 60 ? 'on-colour' : 'light-on-dark';
    else kind = contrast < 7 ? 'grey' : 'dark-on-light';
    const clip = clipOf(el);
    const re = /\S+/g;
    for (let m = re.exec(n.data); m; m = re.exec(n.data)) {
      range.setStart(n, m.index);
      range.setEnd(n, m.index + m[0].length);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      if (!rects.length) continue;
      let full = true;
      let any = false;
      for (const r of rects) {
        if (r.left >= clip.left - 0.5 && r.top >= clip.top - 0.5 && r.right <= clip.right + 0.5 && r.bottom <= clip.bottom + 0.5) any = true;
        else {
          full = false;
          if (r.right > clip.left && r.bottom > clip.top && r.left < clip.right && r.top < clip.bottom) any = true;
        }
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        if (hit && !(el.contains(hit) || hit.contains(el))) full = false;
      }
      if (!any) continue;
      out.push([m[0], parseFloat(cs.fontSize), kind, full ? 'full' : 'partial']);
    }
  }
  return out;
})
