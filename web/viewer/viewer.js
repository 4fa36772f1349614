// The viewer page: a KVB file opened with the file picker or by dropping it is
// decoded in a worker (worker.js), shown on a canvas with zoom and pan, and
// saved as PNG; a dropped PNG is converted to KVB and downloaded.
//
// The canvas shows the worker's overview (the page downscaled by a whole factor,
// or the page itself when it is small) wherever that is sharp enough, and above
// it full-resolution tiles of the visible part, which the worker renders on demand.

const $ = (id) => document.getElementById(id);
const canvas = $('canvas');
const context = canvas.getContext('2d');
const worker = new Worker(new URL('worker.js', import.meta.url), { type: 'module' });

const tileSize = 512;
const maxTiles = 96;
const minScale = 1 / 4096;
const maxScale = 64;

// What is shown: the page header, the overview and its factor, the tiles, and the view.
const state = {
    name: '', fileSize: 0, header: null, overview: null, factor: 1, tilesAvailable: false,
    tiles: new Map(), pending: new Set(), scale: 1, originX: 0, originY: 0, busy: false, error: null,
    openId: 0,   // the file shown; answers about an earlier one are dropped
};
window.kvbViewer = state;   // for tests and the console

// ---- Details and status -------------------------------------------------------

const hex = ({ r, g, b }) => '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');
const plural = (n, word) => `${n.toLocaleString('en')} ${word}${n === 1 ? '' : 's'}`;

function showDetails() {
    const h = state.header;
    $('file-name').textContent = state.name;
    $('file-size').textContent = plural(state.fileSize, 'byte');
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

function showError(message) {
    state.error = message;
    $('error').textContent = message;
    $('error').hidden = !message;
}

function setBusy(busy) {
    state.busy = busy;
    $('progress').hidden = !busy;
    const ready = !!state.header && !busy;
    for (const id of ['fit', 'actual', 'zoom-in', 'zoom-out']) $(id).disabled = !ready;
    $('save-png').disabled = !ready || !!state.error;
}

// ---- Opening -------------------------------------------------------------------

async function openFile(file) {
    const bytes = await file.arrayBuffer();
    state.name = file.name;
    state.fileSize = bytes.byteLength;
    state.header = null;
    state.overview?.close();
    state.overview = null;
    clearTiles();
    showError('');
    showDetails();
    $('progress').value = 0;
    document.body.dataset.state = 'opening';
    setBusy(true);
    draw();
    state.openId++;
    worker.postMessage({ type: 'open', id: state.openId, name: file.name, bytes }, [bytes]);
}

function clearTiles() {
    for (const bitmap of state.tiles.values()) bitmap.close();
    state.tiles.clear();
    state.pending.clear();
}

function convertPng(file) {
    setBusy(true);
    showError('');
    worker.postMessage({ type: 'convert', name: file.name, blob: file, threshold: Number($('threshold').value) || 128 });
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

worker.onmessage = ({ data }) => {
    if (data.id !== undefined && data.id !== null && data.id !== state.openId) {
        data.overview?.close();
        data.bitmap?.close();
        return;
    }
    switch (data.type) {
    case 'info':
        state.header = data.header;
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
            if (first) fit(); else draw();
        });
        break;
    case 'opened':
        state.overview?.close();
        state.overview = data.overview;
        state.factor = data.factor;
        state.tilesAvailable = data.tiles;
        if (!data.tiles) showError(`${state.name}: the page is too large to keep whole; it is shown downscaled`);
        setBusy(false);
        fit();
        document.body.dataset.state = 'opened';
        break;
    case 'error':
        state.overview?.close();
        state.overview = data.overview ?? null;
        state.factor = data.factor ?? 1;
        state.tilesAvailable = false;
        showError(data.message);
        setBusy(false);
        if (state.overview) fit(); else draw();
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
    case 'convert-error':
        showError(data.message);
        setBusy(false);
        document.body.dataset.state = 'error';
        break;
    case 'converted':
        setBusy(false);
        download(new Blob([data.bytes], { type: 'application/octet-stream' }), data.name);
        openFile(new File([data.bytes], data.name));
        break;
    }
};

// ---- View ------------------------------------------------------------------------

function resize() {
    const { clientWidth, clientHeight } = canvas;
    if (canvas.width !== clientWidth || canvas.height !== clientHeight) {
        canvas.width = clientWidth;
        canvas.height = clientHeight;
    }
    draw();
}

const clampScale = (scale) => Math.min(maxScale, Math.max(minScale, scale));

function setView(scale, originX, originY) {
    state.scale = clampScale(scale);
    state.originX = originX;
    state.originY = originY;
    $('zoom').textContent = `${(state.scale * 100).toFixed(state.scale < 0.1 ? 1 : 0)} %`;
    draw();
}

// The whole page in view, centred.
function fit() {
    const h = state.header;
    if (!h || !h.width || !h.height) return setView(1, 0, 0);
    const scale = Math.min(canvas.width / h.width, canvas.height / h.height);
    setView(scale, (h.width - canvas.width / scale) / 2, (h.height - canvas.height / scale) / 2);
}

// One screen pixel per page pixel: a page smaller than the canvas is centred, a larger
// one keeps the page point at the canvas centre where it is.
function actualSize() {
    const h = state.header;
    const centreX = state.originX + canvas.width / 2 / state.scale;
    const centreY = state.originY + canvas.height / 2 / state.scale;
    const originFor = (size, view, centre) => (size <= view ? -Math.floor((view - size) / 2) : Math.round(centre - view / 2));
    setView(1, originFor(h.width, canvas.width, centreX), originFor(h.height, canvas.height, centreY));
}

// Zooms by `factor` keeping the page point under canvas point (x, y) in place.
function zoomAt(factor, x, y) {
    const scale = clampScale(state.scale * factor);
    const pageX = state.originX + x / state.scale;
    const pageY = state.originY + y / state.scale;
    setView(scale, pageX - x / scale, pageY - y / scale);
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
    if (!h || !state.overview) {
        if (state.error) {
            context.fillStyle = '#8a1410';
            context.font = '16px system-ui, sans-serif';
            context.fillText('This file cannot be shown: ' + state.error, 16, 32, width - 32);
        }
        return;
    }
    const { scale, originX, originY, factor } = state;
    const toScreenX = (x) => (x - originX) * scale;
    const toScreenY = (y) => (y - originY) * scale;
    // The overview, smoothed when it is shrunk, pixels kept sharp when it is enlarged.
    context.imageSmoothingEnabled = scale * factor < 1;
    context.imageSmoothingQuality = 'high';
    const pw = state.overview.width * factor;
    const ph = state.overview.height * factor;
    context.drawImage(state.overview, toScreenX(0), toScreenY(0), pw * scale, ph * scale);
    // Full-resolution tiles where the overview is coarser than the screen.
    if (factor > 1 && scale * factor > 1 && state.tilesAvailable) {
        context.imageSmoothingEnabled = scale < 1;
        const x0 = Math.max(0, Math.floor(originX / tileSize));
        const y0 = Math.max(0, Math.floor(originY / tileSize));
        const x1 = Math.min(Math.ceil(h.width / tileSize), Math.ceil((originX + width / scale) / tileSize));
        const y1 = Math.min(Math.ceil(h.height / tileSize), Math.ceil((originY + height / scale) / tileSize));
        for (let ty = y0; ty < y1; ty++) {
            for (let tx = x0; tx < x1; tx++) {
                const key = `${tx},${ty}`;
                const bitmap = state.tiles.get(key);
                const x = tx * tileSize;
                const y = ty * tileSize;
                if (bitmap) {
                    state.tiles.delete(key);   // most recently used last
                    state.tiles.set(key, bitmap);
                    context.drawImage(bitmap, toScreenX(x), toScreenY(y), bitmap.width * scale, bitmap.height * scale);
                } else if (!state.pending.has(key)) {
                    state.pending.add(key);
                    worker.postMessage({ type: 'tile', id: state.openId, key, x, y, width: Math.min(tileSize, h.width - x), height: Math.min(tileSize, h.height - y) });
                }
            }
        }
    }
}

// ---- Input -----------------------------------------------------------------------

$('open').addEventListener('change', (event) => {
    const [file] = event.target.files;
    if (file) openFile(file);
    event.target.value = '';
});
$('convert').addEventListener('change', (event) => {
    const [file] = event.target.files;
    if (file) convertPng(file);
    event.target.value = '';
});
$('fit').addEventListener('click', fit);
$('actual').addEventListener('click', actualSize);
$('zoom-in').addEventListener('click', () => zoomAt(1.25, canvas.width / 2, canvas.height / 2));
$('zoom-out').addEventListener('click', () => zoomAt(0.8, canvas.width / 2, canvas.height / 2));
$('save-png').addEventListener('click', () => {
    setBusy(true);
    worker.postMessage({ type: 'png' });
});

canvas.addEventListener('wheel', (event) => {
    if (!state.header) return;
    event.preventDefault();
    const rect = canvas.getBoundingClientRect();
    zoomAt(Math.exp(-event.deltaY * (event.deltaMode === 1 ? 0.05 : 0.002)), event.clientX - rect.left, event.clientY - rect.top);
}, { passive: false });

let pan = null;
canvas.addEventListener('pointerdown', (event) => {
    if (!state.header) return;
    pan = { x: event.clientX, y: event.clientY, originX: state.originX, originY: state.originY };
    canvas.setPointerCapture(event.pointerId);
    canvas.classList.add('panning');
});
canvas.addEventListener('pointermove', (event) => {
    if (!pan) return;
    setView(state.scale, pan.originX - (event.clientX - pan.x) / state.scale, pan.originY - (event.clientY - pan.y) / state.scale);
});
const endPan = () => { pan = null; canvas.classList.remove('panning'); };
canvas.addEventListener('pointerup', endPan);
canvas.addEventListener('pointercancel', endPan);

// Dropping: a PNG is converted, anything else is opened as KVB.
let dragDepth = 0;
document.addEventListener('dragenter', (event) => { event.preventDefault(); dragDepth++; $('drop-hint').hidden = false; });
document.addEventListener('dragleave', () => { if (--dragDepth <= 0) { dragDepth = 0; $('drop-hint').hidden = true; } });
document.addEventListener('dragover', (event) => event.preventDefault());
document.addEventListener('drop', (event) => {
    event.preventDefault();
    dragDepth = 0;
    $('drop-hint').hidden = true;
    const [file] = event.dataTransfer.files;
    if (!file) return;
    if (file.type === 'image/png' || /\.png$/i.test(file.name)) convertPng(file); else openFile(file);
});

state.setView = setView;
new ResizeObserver(resize).observe(canvas);
resize();
document.body.dataset.state = 'ready';
