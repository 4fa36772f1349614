// SPDX-License-Identifier: Apache-2.0
// The viewer page: KVB files opened with the file picker or dropped become the
// pages of one document (in name order), each decoded in a worker (worker.js)
// when it is shown, drawn on a canvas at device pixels with zoom and pan
// (mouse, keyboard, touch), listed with thumbnails, saved as PNG and printed
// at the pages' physical size; a dropped PNG is converted to KVB and downloaded.
//
// The canvas shows the worker's overview (the page downscaled by a whole factor,
// or the page itself when it is small) wherever that is sharp enough, a
// reduction of the page by a whole factor below 100 %, and full-resolution
// tiles of the visible part where the overview is too coarse. The view is in
// device pixels: at 100 % one image pixel is one device pixel. A page whose
// resolutions differ is shown at its physical aspect: its rows are stretched
// by xres / yres, unless square pixels are asked for.

const $ = (id) => document.getElementById(id);
const canvas = $('canvas');
const context = canvas.getContext('2d');
const worker = new Worker(new URL('worker.js', import.meta.url), { type: 'module' });

const tileSize = 512;
const maxTiles = 96;
const minScale = 1 / 4096;
const maxScale = 64;
const thumbSize = 240;   // device pixels on the longer side
// Zoom steps of the buttons and keys: whole factors above 100 % keep every pixel
// the same size; fractions below it are reduced by the worker or the browser.
const zoomSteps = [1 / 64, 1 / 48, 1 / 32, 1 / 24, 1 / 16, 1 / 12, 1 / 8, 1 / 6, 1 / 4, 1 / 3, 1 / 2, 2 / 3, 1,
    2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64];
// A reduction the worker makes holds at most this many pixels, from a page of at
// most reducePagePixels (a larger page's reduction would hold up its tiles for
// seconds; its overview is a reduction already).
const reducedPixels = 16 * 1024 * 1024;
const reducePagePixels = 64 * 1024 * 1024;

// What is shown: the document, the page header, its overview and factor, the tiles, and the view.
const state = {
    doc: 0, pages: [], current: -1,
    name: '', fileSize: 0, header: null, overview: null, factor: 1, tilesAvailable: false, reduced: null,
    tiles: new Map(), pending: new Set(), scale: 1, originX: 0, originY: 0, mode: 'auto', squarePixels: false,
    busy: false, error: null, message: '',
    openId: 0,   // the page shown; answers about an earlier one are dropped
};
window.kvbViewer = state;   // for tests and the console

// ---- Details and status -------------------------------------------------------

const hex = ({ r, g, b }) => '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');
const plural = (n, word) => `${n.toLocaleString('en')} ${word}${n === 1 ? '' : 's'}`;

function showDetails() {
    const h = state.header;
    $('file-name').textContent = state.name;
    $('file-size').textContent = state.name ? plural(state.fileSize, 'byte') : '';
    $('dimensions').textContent = h ? `${h.width.toLocaleString('en')} × ${h.height.toLocaleString('en')} pixels` : '';
    $('resolution').textContent = !h ? '' : h.xres || h.yres ? `${h.xres} × ${h.yres} dpi` : 'resolution not given';
    const colours = $('colours');
    colours.textContent = '';
    if (h) {
        colours.append('colours');
        h.colours.forEach((c, i) => {
            const swatch = document.createElement('span');
            swatch.className = 'swatch';
            swatch.style.background = hex(c);
            colours.append(swatch, `${i} = ${hex(c)}${i === 0 ? ',' : ''}`);
        });
    }
}

// One message at a time: the page's own failure, or that of the last conversion.
function showMessage() {
    const text = state.message || state.error || '';
    $('error').textContent = text;
    $('error').hidden = !text;
}

function setBusy(busy) {
    state.busy = busy;
    $('progress').hidden = !busy;
    const ready = !!state.header && !busy;
    for (const id of ['fit', 'actual', 'zoom-in', 'zoom-out', 'aspect']) $(id).disabled = !ready;
    $('save-png').disabled = !ready || !!state.error;
    $('print').disabled = busy || !state.pages.length;
    const many = state.pages.length;
    $('prev').disabled = state.current <= 0;
    $('next').disabled = state.current < 0 || state.current >= many - 1;
    $('page-number').disabled = many < 2;
}

// ---- Documents and pages --------------------------------------------------------

const isPng = (file) => file.type === 'image/png' || /\.png$/i.test(file.name);
const byName = (a, b) => a.name.localeCompare(b.name, 'en', { numeric: true });

// Files picked or dropped together: the KVB files become one document; PNG files alone are converted.
function openFiles(list) {
    const files = [...list];
    const pngs = files.filter(isPng);
    const kvbs = files.filter((f) => !isPng(f)).sort(byName);
    if (kvbs.length) openDocument(kvbs);
    else if (pngs.length) convertPngs(pngs.sort(byName));
}

function openDocument(files) {
    worker.postMessage({ type: 'forget-thumbs' });
    state.doc++;
    state.mode = 'auto';   // a new document opens fitted (small pages at 100 %)
    state.pages = files.map((file) => ({ name: file.name, file, header: null, thumb: false, failed: false }));
    state.message = '';
    $('page-count').textContent = `of ${files.length}`;
    $('page-number').max = String(files.length);
    buildPageList();
    showPage(0, 'top');
    for (let i = 1; i < files.length; i++) {
        worker.postMessage({ type: 'thumb', doc: state.doc, index: i, name: files[i].name, blob: files[i], size: thumbSize });
    }
}

function buildPageList() {
    const list = $('page-list');
    list.textContent = '';
    $('pages').hidden = state.pages.length < 2;
    state.pages.forEach((p, i) => {
        const item = document.createElement('li');
        const button = document.createElement('button');
        button.dataset.index = String(i);
        button.setAttribute('aria-label', `page ${i + 1}: ${p.name}`);
        const thumb = document.createElement('canvas');
        thumb.width = 120 * devicePixelRatio;
        thumb.height = 160 * devicePixelRatio;
        thumb.style.height = '160px';
        const label = document.createElement('span');
        label.textContent = `${i + 1}. ${p.name}`;
        button.append(thumb, label);
        button.addEventListener('click', () => showPage(i, 'top'));
        item.append(button);
        list.append(item);
        p.element = button;
    });
}

// The thumbnail's height in CSS pixels at 120 across, for rows stretched by `aspect`.
const thumbHeight = (header, aspect) => Math.max(8, Math.min(480, Math.round((120 * header.height * aspect) / Math.max(1, header.width))));

// Draws a page's thumbnail from a bitmap of the whole page (any factor), at its aspect.
// A page whose resolutions differ keeps a copy tall enough for either aspect, so that
// the square-pixels toggle can redraw it without decoding the page again.
function drawThumb(index, bitmap, header) {
    const p = state.pages[index];
    if (!p?.element) return;
    p.header = header;
    p.thumbSource = null;
    const physical = physicalAspect(header);
    if (physical !== 1) {
        const source = document.createElement('canvas');
        source.width = Math.round(120 * devicePixelRatio);
        source.height = Math.round(Math.max(thumbHeight(header, 1), thumbHeight(header, physical)) * devicePixelRatio);
        paintScaled(source, bitmap);
        p.thumbSource = source;
    }
    paintThumb(p, p.thumbSource ?? bitmap);
    p.thumb = true;
}

function paintThumb(p, source) {
    const thumb = p.element.querySelector('canvas');
    const cssHeight = thumbHeight(p.header, pixelAspect(p.header));
    thumb.style.height = `${cssHeight}px`;
    thumb.width = Math.round(120 * devicePixelRatio);
    thumb.height = Math.round(cssHeight * devicePixelRatio);
    paintScaled(thumb, source);
}

function paintScaled(target, source) {
    const c = target.getContext('2d');
    c.imageSmoothingEnabled = true;
    c.imageSmoothingQuality = 'high';
    c.drawImage(source, 0, 0, target.width, target.height);
}

// After the square-pixels toggle: the thumbnails of pages whose resolutions differ.
function redrawThumbs() {
    for (const p of state.pages) if (p.thumb && p.thumbSource) paintThumb(p, p.thumbSource);
}

function markCurrent() {
    document.title = state.pages.length > 1 ? `${state.name} (page ${state.current + 1} of ${state.pages.length}) – KVB viewer` : `${state.name} – KVB viewer`;
    state.pages.forEach((p, i) => {
        if (i === state.current) p.element?.setAttribute('aria-current', 'page');
        else p.element?.removeAttribute('aria-current');
    });
    state.pages[state.current]?.element?.scrollIntoView({ block: 'nearest' });
    $('page-number').value = String(state.current + 1);
}

// Shows page `index`, at its top or its bottom (`where`); a fitted view stays fitted.
function showPage(index, where = 'top') {
    const p = state.pages[index];
    if (!p) return;
    state.current = index;
    state.enterAt = where;
    state.name = p.name;
    state.fileSize = p.file.size;
    state.header = null;
    state.overview?.close();
    state.overview = null;
    dropReduced();
    clearTiles();
    state.error = null;
    showMessage();
    showDetails();
    markCurrent();
    $('progress').value = 0;
    document.body.dataset.state = 'opening';
    setBusy(true);
    draw();
    state.openId++;
    worker.postMessage({ type: 'open', id: state.openId, name: p.name, blob: p.file });
}

function clearTiles() {
    for (const bitmap of state.tiles.values()) bitmap.close();
    state.tiles.clear();
    state.pending.clear();
}

function dropReduced() {
    state.reduced?.bitmap?.close();
    state.reduced = null;
}

// PNG files converted one after another: each KVB file is downloaded, and those
// converted open as one document; a file that fails is reported and skipped.
let conversion = null;
function convertPngs(files) {
    conversion = { files, done: [], failures: [] };
    state.message = '';
    showMessage();
    document.body.dataset.state = 'converting';
    convertNext();
}

function convertNext() {
    const file = conversion.files[conversion.done.length + conversion.failures.length];
    if (file) {
        setBusy(true);
        worker.postMessage({ type: 'convert', name: file.name, blob: file, threshold: Number($('threshold').value) || 128 });
        return;
    }
    const { done, failures } = conversion;
    conversion = null;
    setBusy(false);
    if (done.length) openDocument(done);
    state.message = failures.join('; ');
    showMessage();
    // The page shown stays, and can still be saved.
    if (!done.length) document.body.dataset.state = 'convert-error';
}

function download(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// The first view of a page: small pages at 100 %, larger ones fitted; a page
// turned to keeps the zoom of the one before.
function firstView() {
    if (state.mode === 'fit' || state.mode === 'auto') return applyMode();
    const h = state.header;
    const { width, height } = viewSize();
    const originX = width * state.scale <= canvas.width ? -(canvas.width / state.scale - width) / 2
        : Math.max(0, Math.min(state.originX, width - canvas.width / state.scale));
    const originY = height * state.scale <= canvas.height ? -(canvas.height / state.scale - height) / 2
        : state.enterAt === 'bottom' ? height - canvas.height / state.scale : 0;
    if (!h) return;
    setView(state.scale, roundAtOne(originX), roundAtOne(originY), state.mode);
}

worker.onmessage = ({ data }) => {
    if (data.type === 'thumb') return onThumb(data);
    if (data.type === 'reduced') return onReduced(data);
    if (data.id !== undefined && data.id !== null && data.id !== state.openId) {
        data.overview?.close();
        data.bitmap?.close();
        return;
    }
    switch (data.type) {
    case 'info':
        state.header = data.header;
        state.pages[state.current].header = data.header;
        showDetails();
        break;
    case 'progress':
        $('progress').value = data.rows / Math.max(1, data.height);
        break;
    case 'partial':
        createImageBitmap(new ImageData(data.rgba, data.width, data.height)).then((bitmap) => {
            if (data.id !== state.openId || !state.busy) return bitmap.close();
            const first = !state.overview;
            state.overview?.close();
            state.overview = bitmap;
            state.factor = data.factor;
            if (first) firstView(); else draw();
        });
        break;
    case 'opened':
        state.overview?.close();
        state.overview = data.overview;
        state.factor = data.factor;
        state.tilesAvailable = data.tiles;
        if (!data.tiles) state.message = `${state.name}: the page is too large to keep whole; it is shown downscaled`;
        showMessage();
        setBusy(false);
        firstView();
        if (!state.pages[state.current].thumb) drawThumb(state.current, state.overview, state.header);
        document.body.dataset.state = 'opened';
        break;
    case 'error':
        state.overview?.close();
        state.overview = data.overview ?? null;
        state.factor = data.factor ?? 1;
        state.tilesAvailable = false;
        state.error = data.message;
        state.pages[state.current].failed = true;
        state.pages[state.current].element?.classList.add('failed');
        showMessage();
        setBusy(false);
        if (state.overview) firstView(); else draw();
        document.body.dataset.state = 'error';
        break;
    case 'tile':
        state.pending.delete(data.key);
        state.tiles.set(data.key, data.bitmap);
        while (state.tiles.size > maxTiles) {
            const [oldest, bitmap] = state.tiles.entries().next().value;
            bitmap.close();
            state.tiles.delete(oldest);
        }
        draw();
        break;
    case 'png':
        setBusy(false);
        download(data.blob, state.name.replace(/\.kvb$/i, '') + '.png');
        state.lastPng = data.blob;
        break;
    case 'print-page':
        onPrintPage(data);
        break;
    case 'convert-error':
        conversion.failures.push(data.message);
        convertNext();
        break;
    case 'converted':
        download(new Blob([data.bytes], { type: 'application/octet-stream' }), data.name);
        conversion.done.push(new File([data.bytes], data.name));
        convertNext();
        break;
    }
};

function onThumb(data) {
    if (data.doc !== state.doc) return data.bitmap?.close();
    const p = state.pages[data.index];
    if (data.error) {
        p.failed = true;
        p.element?.classList.add('failed');
        p.element?.setAttribute('title', data.error);
    } else {
        drawThumb(data.index, data.bitmap, data.header);
        data.bitmap.close();
    }
    state.thumbsDrawn = state.pages.filter((q) => q.thumb).length;
}

function onReduced(data) {
    if (data.id !== state.openId) return data.bitmap.close();
    dropReduced();
    state.reduced = { factor: data.factor, bitmap: data.bitmap };
    draw();
}

// ---- View ------------------------------------------------------------------------

// Resolutions closer than this count as square (200 x 196 and 204 x 196 dpi, the
// fax modes meant as square), so that 100 % stays one device pixel per image pixel.
const squareWithin = 1.05;

// How much taller a pixel is than wide on paper, from the resolutions.
function physicalAspect(header) {
    if (!header || !header.xres || !header.yres) return 1;
    const aspect = header.xres / header.yres;
    return Math.max(aspect, 1 / aspect) < squareWithin ? 1 : aspect;
}

// The aspect pages are shown at: the physical one, or 1 when asked for square pixels.
function pixelAspect(header = state.header) {
    return state.squarePixels ? 1 : physicalAspect(header);
}

// The page in view units: one unit is one image pixel across.
function viewSize() {
    const h = state.header;
    return h ? { width: h.width, height: h.height * pixelAspect() } : { width: 0, height: 0 };
}

// Canvas pixels are device pixels: the canvas's size in CSS pixels times the device pixel ratio.
function resize(entries) {
    // The device-pixel box is exact where the browser gives it; an emulated ratio may leave it in CSS pixels.
    const box = entries?.[0]?.devicePixelContentBoxSize?.[0];
    const cssWidth = canvas.clientWidth * devicePixelRatio;
    const cssHeight = canvas.clientHeight * devicePixelRatio;
    const exact = box && Math.abs(box.inlineSize - cssWidth) < 2 && Math.abs(box.blockSize - cssHeight) < 2;
    const width = exact ? box.inlineSize : Math.round(cssWidth);
    const height = exact ? box.blockSize : Math.round(cssHeight);
    if (canvas.width !== width || canvas.height !== height) {
        const centreX = state.originX + canvas.width / 2 / state.scale;
        const centreY = state.originY + canvas.height / 2 / state.scale;
        canvas.width = width;
        canvas.height = height;
        if (state.mode === 'fit' || state.mode === 'auto') applyMode();
        else setView(state.scale, roundAtOne(centreX - width / 2 / state.scale), roundAtOne(centreY - height / 2 / state.scale), state.mode);
    }
    draw();
}

const clampScale = (scale) => Math.min(maxScale, Math.max(minScale, scale));
// At 100 % the origin stays on whole pixels, so that every image pixel is one device pixel.
const roundAtOne = (origin) => (state.scale === 1 ? Math.round(origin) : origin);

function setView(scale, originX, originY, mode = null) {
    state.scale = clampScale(scale);
    state.originX = originX;
    state.originY = originY;
    state.mode = mode;
    const percent = state.scale * 100;
    $('zoom').textContent = state.header ? `${percent.toFixed(percent < 10 ? 1 : 0)} %` : '–';
    draw();
}

function applyMode() {
    const { width, height } = viewSize();
    if (!width || !height) return setView(1, 0, 0, state.mode);
    let scale = Math.min(canvas.width / width, canvas.height / height);
    if (state.mode === 'auto') scale = Math.min(1, scale);
    const originX = (width - canvas.width / scale) / 2;
    const originY = (height - canvas.height / scale) / 2;
    if (scale === 1) setView(1, Math.round(originX), Math.round(originY), state.mode);
    else setView(scale, originX, originY, state.mode);
}

// The whole page in view, centred, enlarged if need be; it stays so when the window changes.
function fit() {
    state.mode = 'fit';
    applyMode();
}

// One device pixel per image pixel: a page smaller than the canvas is centred, a larger
// one keeps the page point at the canvas centre where it is.
function actualSize() {
    const { width, height } = viewSize();
    const centreX = state.originX + canvas.width / 2 / state.scale;
    const centreY = state.originY + canvas.height / 2 / state.scale;
    const originFor = (size, view, centre) => (size <= view ? -Math.floor((view - size) / 2) : Math.round(centre - view / 2));
    setView(1, originFor(width, canvas.width, centreX), originFor(height, canvas.height, centreY));
}

// Zooms to `scale` keeping the page point under canvas point (x, y) in place.
function zoomTo(scale, x, y) {
    const next = clampScale(scale);
    const pageX = state.originX + x / state.scale;
    const pageY = state.originY + y / state.scale;
    let originX = pageX - x / next;
    let originY = pageY - y / next;
    if (next === 1) {
        originX = Math.round(originX);
        originY = Math.round(originY);
    }
    setView(next, originX, originY);
}

// The next zoom step up (direction 1) or down (-1), about the canvas centre.
function zoomStep(direction) {
    const s = state.scale;
    const next = direction > 0 ? zoomSteps.find((z) => z > s * 1.001) ?? maxScale : [...zoomSteps].reverse().find((z) => z < s / 1.001) ?? minScale;
    zoomTo(next, canvas.width / 2, canvas.height / 2);
}

function panBy(dx, dy) {
    setView(state.scale, state.originX + dx / state.scale, state.originY + dy / state.scale);
}

// Page Down: the next screen of a page taller than the view, else the next page (Page Up backwards).
function pageStep(direction) {
    const { height } = viewSize();
    const view = canvas.height / state.scale;
    const step = Math.round(canvas.height * 0.9) / state.scale;
    if (direction > 0 && state.originY + view < height - 0.5) {
        setView(state.scale, state.originX, roundAtOne(Math.min(height - view, state.originY + step)), state.mode);
    } else if (direction < 0 && state.originY > 0.5 && view < height) {
        setView(state.scale, state.originX, roundAtOne(Math.max(0, state.originY - step)), state.mode);
    } else {
        showPage(state.current + direction, direction > 0 ? 'top' : 'bottom');
    }
}

let frame = 0;
function draw() {
    if (!frame) frame = requestAnimationFrame(render);
}

function render() {
    frame = 0;
    const { width, height } = canvas;
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.fillStyle = '#888';
    context.fillRect(0, 0, width, height);
    const h = state.header;
    showBars();
    if (!h || !state.overview) return;
    const { scale, originX, originY, factor } = state;
    const aspect = pixelAspect();
    // Device pixel of page column x and of page row y, rounded so that neighbouring pieces meet.
    const screenX = (x) => Math.round((x - originX) * scale);
    const screenY = (y) => Math.round((y * aspect - originY) * scale);
    const put = (image, x0, y0, x1, y1) => {
        const left = screenX(x0);
        const top = screenY(y0);
        context.drawImage(image, left, top, screenX(x1) - left, screenY(y1) - top);
    };
    context.imageSmoothingQuality = 'high';
    // Pixels stay sharp at and above 100 %; below it they are reduced, by the worker in whole factors.
    const reduction = scale < 1 ? Math.floor(1 / scale) : 1;
    context.imageSmoothingEnabled = scale * factor < 1;
    put(state.overview, 0, 0, state.overview.width * factor, state.overview.height * factor);
    if (reduction === factor) return;   // the overview is that reduction
    if (reduction >= 2) {
        requestReduced(reduction);
        if (state.reduced?.bitmap && state.reduced.factor === reduction) {
            const { bitmap } = state.reduced;
            context.imageSmoothingEnabled = true;
            put(bitmap, 0, 0, bitmap.width * reduction, bitmap.height * reduction);
            return;
        }
    }
    // Full-resolution tiles where the overview is coarser than the screen.
    if (reduction < factor && state.tilesAvailable) {
        context.imageSmoothingEnabled = scale < 1;
        const x0 = Math.max(0, Math.floor(originX / tileSize));
        const y0 = Math.max(0, Math.floor(originY / aspect / tileSize));
        const x1 = Math.min(Math.ceil(h.width / tileSize), Math.ceil((originX + width / scale) / tileSize));
        const y1 = Math.min(Math.ceil(h.height / tileSize), Math.ceil((originY + height / scale) / aspect / tileSize));
        for (let ty = y0; ty < y1; ty++) {
            for (let tx = x0; tx < x1; tx++) {
                const key = `${tx},${ty}`;
                const bitmap = state.tiles.get(key);
                const x = tx * tileSize;
                const y = ty * tileSize;
                if (bitmap) {
                    state.tiles.delete(key);   // most recently used last
                    state.tiles.set(key, bitmap);
                    put(bitmap, x, y, x + bitmap.width, y + bitmap.height);
                } else if (!state.pending.has(key)) {
                    state.pending.add(key);
                    worker.postMessage({ type: 'tile', id: state.openId, key, x, y, width: Math.min(tileSize, h.width - x), height: Math.min(tileSize, h.height - y) });
                }
            }
        }
    }
}

// A reduction of the page by `factor` from the worker, once the zoom has rested there.
let reduceTimer = 0;
function requestReduced(factor) {
    const h = state.header;
    if (!state.tilesAvailable && state.factor > 1) return;
    if (!h || state.reduced?.factor === factor || state.reduced?.asked === factor || state.busy) return;
    if (Math.ceil(h.width / factor) * Math.ceil(h.height / factor) > reducedPixels || h.width * h.height > reducePagePixels) return;
    clearTimeout(reduceTimer);
    reduceTimer = setTimeout(() => {
        if (state.reduced) state.reduced.asked = factor; else state.reduced = { factor: 0, asked: factor, bitmap: null };
        worker.postMessage({ type: 'reduce', id: state.openId, factor });
    }, 120);
}

// Where the view is on a page larger than it: bars along the bottom and the right.
function showBars() {
    const { width, height } = viewSize();
    const viewW = canvas.width / state.scale;
    const viewH = canvas.height / state.scale;
    const bar = (element, start, length, total) => {
        const shown = !!state.header && length < total - 0.5;
        element.hidden = !shown;
        if (!shown) return;
        const from = Math.max(0, start / total);
        const to = Math.min(1, (start + length) / total);
        const thumb = element.firstElementChild;
        if (element.id === 'hbar') Object.assign(thumb.style, { left: `${from * 100}%`, width: `${(to - from) * 100}%` });
        else Object.assign(thumb.style, { top: `${from * 100}%`, height: `${(to - from) * 100}%` });
    };
    bar($('hbar'), state.originX, viewW, width);
    bar($('vbar'), state.originY, viewH, height);
}

// ---- Printing --------------------------------------------------------------------

// Every page as an image of its physical size (or 96 pixels an inch when the
// resolution is not given), made by the worker, then the browser's print.
let printing = null;
function printDocument() {
    if (!state.pages.length || printing) return;
    printing = { images: new Array(state.pages.length), left: state.pages.length };
    setBusy(true);
    state.pages.forEach((p, index) => worker.postMessage({ type: 'print-page', index, name: p.name, blob: p.file }));
}

async function onPrintPage(data) {
    if (!printing) return;
    printing.images[data.index] = data;
    if (--printing.left > 0) return;
    const view = $('print-view');
    for (const img of view.querySelectorAll('img')) URL.revokeObjectURL(img.src);
    view.textContent = '';
    const failures = [];
    for (const page of printing.images) {
        if (page.error) { failures.push(page.error); continue; }
        const img = document.createElement('img');
        img.src = URL.createObjectURL(page.blob);
        const { width, height, xres, yres } = page.header;
        img.style.width = xres ? `${width / xres}in` : `${width}px`;
        img.style.height = yres ? `${height / yres}in` : `${height}px`;
        img.alt = page.name;
        view.append(img);
    }
    await Promise.all([...view.querySelectorAll('img')].map((img) => img.decode().catch(() => {})));
    printing = null;
    setBusy(false);
    if (failures.length) {
        state.message = `not printed: ${failures.join('; ')}`;
        showMessage();
    }
    document.body.dataset.printed = String(view.children.length);
    view.dataset.doc = String(state.doc);
    window.print();
}

// The browser's own print (its menu) prints the view as it is on the screen,
// unless the pages of this document were made ready by Print.
window.addEventListener('beforeprint', () => {
    const view = $('print-view');
    if (view.dataset.doc === String(state.doc) || !state.header) return;
    for (const img of view.querySelectorAll('img')) URL.revokeObjectURL(img.src);
    view.textContent = '';
    delete view.dataset.doc;
    const copy = document.createElement('canvas');
    copy.width = canvas.width;
    copy.height = canvas.height;
    copy.getContext('2d').drawImage(canvas, 0, 0);
    copy.style.width = '100%';
    view.append(copy);
});

// ---- Input -----------------------------------------------------------------------

$('open-button').addEventListener('click', () => $('open').click());
$('convert-button').addEventListener('click', () => $('convert').click());
$('open').addEventListener('change', (event) => {
    if (event.target.files.length) openFiles(event.target.files);
    event.target.value = '';
});
$('convert').addEventListener('change', (event) => {
    if (event.target.files.length) convertPngs([...event.target.files].sort(byName));
    event.target.value = '';
});
$('fit').addEventListener('click', fit);
$('actual').addEventListener('click', actualSize);
$('zoom-in').addEventListener('click', () => zoomStep(1));
$('zoom-out').addEventListener('click', () => zoomStep(-1));
$('prev').addEventListener('click', () => showPage(state.current - 1, 'top'));
$('next').addEventListener('click', () => showPage(state.current + 1, 'top'));
$('page-number').addEventListener('change', (event) => {
    const n = Math.round(Number(event.target.value));
    if (n >= 1 && n <= state.pages.length && n - 1 !== state.current) showPage(n - 1, 'top');
    else event.target.value = String(state.current + 1);
});
$('aspect').addEventListener('click', () => {
    state.squarePixels = !state.squarePixels;
    $('aspect').setAttribute('aria-pressed', String(state.squarePixels));
    redrawThumbs();
    if (state.mode === 'fit' || state.mode === 'auto') applyMode(); else draw();
});
function savePng() {
    if ($('save-png').disabled) return;
    setBusy(true);
    worker.postMessage({ type: 'png' });
}
$('save-png').addEventListener('click', savePng);
$('print').addEventListener('click', printDocument);

const typing = (target) => target instanceof HTMLInputElement && target.type !== 'file' && target.type !== 'button';

document.addEventListener('keydown', (event) => {
    const command = event.ctrlKey || event.metaKey;
    if (command && !event.altKey && !event.shiftKey) {
        const key = event.key.toLowerCase();
        if (key === 'o') $('open').click();
        else if (key === 's') savePng();
        else if (key === 'p') printDocument();
        else return;
        event.preventDefault();
        return;
    }
    if (command || event.altKey || typing(event.target)) return;
    const ready = !!state.header && !!state.overview;
    const panStep = Math.round(Math.min(canvas.width, canvas.height) / 10);
    const onButton = event.target instanceof HTMLButtonElement;
    switch (event.key) {
    case '+': case '=': if (ready) zoomStep(1); break;
    case '-': case '_': if (ready) zoomStep(-1); break;
    case '0': if (ready) fit(); break;
    case '1': if (ready) actualSize(); break;
    case 'ArrowLeft': if (ready) panBy(-panStep, 0); break;
    case 'ArrowRight': if (ready) panBy(panStep, 0); break;
    case 'ArrowUp': if (ready) panBy(0, -panStep); break;
    case 'ArrowDown': if (ready) panBy(0, panStep); break;
    case 'PageDown': pageStep(1); break;
    case 'PageUp': pageStep(-1); break;
    case ' ': if (onButton) return; pageStep(event.shiftKey ? -1 : 1); break;
    case 'Home': if (state.pages.length) showPage(0, 'top'); break;
    case 'End': if (state.pages.length) showPage(state.pages.length - 1, 'top'); break;
    default: return;
    }
    event.preventDefault();
});

// The wheel scrolls the page as in document viewers (Shift or a sideways wheel across);
// Ctrl+wheel, which is also what a trackpad pinch sends, zooms about the pointer.
canvas.addEventListener('wheel', (event) => {
    if (!state.header) return;
    event.preventDefault();
    if (event.ctrlKey) {
        const [x, y] = devicePoint(event);
        zoomTo(state.scale * Math.exp(-event.deltaY * (event.deltaMode === 1 ? 0.05 : 0.002)), x, y);
        return;
    }
    const unit = event.deltaMode === 1 ? 40 * devicePixelRatio : event.deltaMode === 2 ? canvas.height * 0.9 : devicePixelRatio;
    const sideways = event.shiftKey && !event.deltaX;
    scrollWithin((sideways ? event.deltaY : event.deltaX) * unit, (sideways ? 0 : event.deltaY) * unit);
}, { passive: false });

// Pans by (dx, dy) device pixels, stopping at the page's edges; an axis on which the
// page fits in the view stays as it is, and the wheel never turns the page.
function scrollWithin(dx, dy) {
    const { width, height } = viewSize();
    const along = (origin, delta, size, view) => {
        if (size <= view || !delta) return origin;
        const next = origin + delta / state.scale;
        return Math.min(Math.max(origin, size - view), Math.max(Math.min(origin, 0), next));
    };
    const originX = along(state.originX, dx, width, canvas.width / state.scale);
    const originY = along(state.originY, dy, height, canvas.height / state.scale);
    if (originX === state.originX && originY === state.originY) return;
    setView(state.scale, roundAtOne(originX), roundAtOne(originY));
}

// A canvas point in device pixels.
function devicePoint(event) {
    const rect = canvas.getBoundingClientRect();
    return [(event.clientX - rect.left) * (canvas.width / rect.width), (event.clientY - rect.top) * (canvas.height / rect.height)];
}

// One pointer pans; two (fingers) pinch: the page point under their midpoint
// follows it, and the zoom follows their distance.
const pointers = new Map();
let gesture = null;
function startGesture() {
    const points = [...pointers.values()];
    if (points.length === 0) { gesture = null; canvas.classList.remove('panning'); return; }
    const [a, b] = points;
    const mid = b ? [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2] : a;
    gesture = {
        mid, distance: b ? Math.hypot(a[0] - b[0], a[1] - b[1]) : 0, scale: state.scale,
        pageX: state.originX + mid[0] / state.scale, pageY: state.originY + mid[1] / state.scale,
    };
    canvas.classList.add('panning');
}
canvas.addEventListener('pointerdown', (event) => {
    if (!state.header) return;
    canvas.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, devicePoint(event));
    startGesture();
});
canvas.addEventListener('pointermove', (event) => {
    if (!gesture || !pointers.has(event.pointerId)) return;
    pointers.set(event.pointerId, devicePoint(event));
    const [a, b] = [...pointers.values()];
    if (b && gesture.distance > 0) {
        const mid = [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2];
        const scale = clampScale(gesture.scale * Math.hypot(a[0] - b[0], a[1] - b[1]) / gesture.distance);
        setView(scale, gesture.pageX - mid[0] / scale, gesture.pageY - mid[1] / scale);
    } else {
        const dx = a[0] - gesture.mid[0];
        const dy = a[1] - gesture.mid[1];
        setView(state.scale, roundAtOne(gesture.pageX - (gesture.mid[0] + dx) / state.scale), roundAtOne(gesture.pageY - (gesture.mid[1] + dy) / state.scale));
    }
});
const endPointer = (event) => {
    if (!pointers.delete(event.pointerId)) return;
    startGesture();
};
canvas.addEventListener('pointerup', endPointer);
canvas.addEventListener('pointercancel', endPointer);

// Dropping: KVB files open as one document, a PNG is converted.
let dragDepth = 0;
document.addEventListener('dragenter', (event) => { event.preventDefault(); dragDepth++; $('drop-hint').hidden = false; });
document.addEventListener('dragleave', () => { if (--dragDepth <= 0) { dragDepth = 0; $('drop-hint').hidden = true; } });
document.addEventListener('dragover', (event) => event.preventDefault());
document.addEventListener('drop', (event) => {
    event.preventDefault();
    dragDepth = 0;
    $('drop-hint').hidden = true;
    if (event.dataTransfer.files.length) openFiles(event.dataTransfer.files);
});

state.setView = setView;
new ResizeObserver(resize).observe(canvas, { box: 'device-pixel-content-box' });
// A window moved to a screen of another density, or a browser zoom, changes the ratio.
(function watchRatio() {
    matchMedia(`(resolution: ${devicePixelRatio}dppx)`).addEventListener('change', () => { resize(); watchRatio(); }, { once: true });
})();
resize();
setBusy(false);
document.body.dataset.state = 'ready';
