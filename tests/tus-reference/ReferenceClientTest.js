'use strict';

// The protocol's reference client, tus-js-client, against the real lumivista-server: a video
// of a few MiB is sent in pieces of 1 MiB through a relay that cuts the connection in the
// middle of a piece, once as a link dies and once with the service killed at that moment and
// started again on its data; a second upload finds the first one's address where the client
// stored it and goes on from the offset the service gives, and the photo the service stored
// is compared byte for byte with the file. A file the account already holds, sent again with
// the client's own retries, ends in success and is stored once.
//
//   node ReferenceClientTest.js <lumivista-server>
//
// Ends with 0 when every check held; otherwise prints what failed and ends with 1.

const assert = require('assert/strict');
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const tus = require('tus-js-client');
const { CuttingRelay } = require('./CuttingRelay');

const mebibyte = 1024 * 1024;
// Every wait is bounded by this, generously for a loaded machine.
const bound = 60 * 1000;

function withinBound(promise, what) {
    let timer;
    const late = new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error(`no ${what} within ${bound} ms`)), bound);
    });
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Starts the service on a free loopback port with its data in `data`; gives the process and
// its address once it says it listens.
async function startService(program, home, data) {
    const service = childProcess.spawn(
        program,
        ['--listen', '127.0.0.1:0', '--data', data, '--hash-passes', '1', '--hash-memory', '1'],
        { env: { ...process.env, HOME: home }, stdio: ['ignore', 'ignore', 'pipe'] });
    service.log = '';
    service.exited = new Promise((resolve) => service.on('exit', (code) => resolve(code)));
    const listening = new Promise((resolve, reject) => {
        service.stderr.setEncoding('utf8');
        service.stderr.on('data', (text) => {
            service.log += text;
            const found = /listening on 127\.0\.0\.1:(\d+)\//.exec(service.log);
            if (found)
                resolve(Number(found[1]));
        });
        service.on('exit', (code, signal) =>
            reject(new Error(`the service ended (${code ?? signal}):\n${service.log}`)));
        service.on('error', reject);
    });
    const port = await withinBound(listening, 'start of the service');
    return { service, port };
}

function request(port, options, body) {
    return new Promise((resolve, reject) => {
        const sent = http.request({ host: '127.0.0.1', port, ...options }, (answer) => {
            let text = '';
            answer.setEncoding('utf8');
            answer.on('data', (piece) => (text += piece));
            answer.on('end', () => resolve({ status: answer.statusCode, text }));
        });
        sent.on('error', reject);
        sent.end(body);
    });
}

// Registers an account with the seed's exchange, as the program's registration does; gives
// the headers that name it on resumable uploads.
async function register(port, account, password) {
    const boundary = 'lumivista-reference-client';
    const fields = [
        'authentication=basic', `account=${account}`,
        `password=${Buffer.from(password).toString('base64')}`, 'language=en',
        `email=${account}@example.org`,
    ].join('\r\n');
    const body = `--${boundary}\r\nContent-Disposition: form-data; name="create"\r\n\r\n` +
        `${fields}\r\n--${boundary}--\r\n`;
    const answer = await withinBound(request(port, {
        method: 'POST',
        path: '/upload',
        headers: {
            'Content-Type': `multipart/form-data; boundary=${boundary}`,
            'Content-Length': Buffer.byteLength(body),
        },
    }, body), 'answer to the registration');
    const terminal = /^statusCode=0\r\nterminalId=([0-9A-Za-z]+)/.exec(answer.text);
    assert.ok(terminal, `registration refused: ${answer.status} ${answer.text}`);
    return {
        'Lumivista-Account': encodeURIComponent(account),
        'Lumivista-Password': Buffer.from(password).toString('base64'),
        'Lumivista-Terminal-Id': terminal[1],
    };
}

// Runs one upload to its end; gives what it reported. `start` begins it.
function runUpload(upload, start) {
    const seen = upload.seen;
    const ended = new Promise((resolve) => {
        upload.options.onSuccess = () => resolve({ ...seen, succeeded: true });
        upload.options.onError = (error) => resolve({ ...seen, succeeded: false, error });
    });
    start();
    return withinBound(ended, 'end of the upload');
}

// `retryDelays` null: no retries of the client's own, so that each failure shows and the
// resume is the test's.
function newUpload(file, endpoint, headers, urlStorage, sha256, retryDelays = null) {
    const seen = { firstOffset: null, url: null, answers: [] };
    const upload = new tus.Upload(fs.createReadStream(file), {
        endpoint,
        headers,
        chunkSize: mebibyte,
        retryDelays,
        metadata: { filename: 'VID 0001 "été".mp4', privacy: 'private', sha256 },
        urlStorage,
        onProgress: (bytesSent) => {
            if (seen.firstOffset === null)
                seen.firstOffset = bytesSent;
        },
        onUploadUrlAvailable: () => (seen.url = upload.url),
        onAfterResponse: (sent, answer) =>
            seen.answers.push(`${sent.getMethod()} ${answer.getStatus()}`),
    });
    upload.seen = seen;
    return upload;
}

function storedPhotos(data) {
    const folder = path.join(data, 'photos');
    return fs.readdirSync(folder).filter((name) => name.endsWith('.photo'))
        .map((name) => path.join(folder, name));
}

// One upload cut in the middle of its third piece, by the relay alone or with the service
// killed at that moment and started again; then resumed and checked.
async function uploadCutAndResumed(program, killed) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivista-tus-client-'));
    const data = path.join(folder, 'service');
    let service = null;
    let relay = null;
    try {
        let started = await startService(program, folder, data);
        service = started.service;
        const password = 'n0ra-secret';
        const headers = await register(started.port, 'nora', password);

        // An odd length, so that the last piece is short.
        const bytes = crypto.randomBytes(5 * mebibyte + 4321);
        const file = path.join(folder, 'VID_0001.mp4');
        fs.writeFileSync(file, bytes);
        const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
        const urlStorage = new tus.FileUrlStorage(path.join(folder, 'uploads.json'));

        relay = new CuttingRelay(started.port, [2 * mebibyte + mebibyte / 2]);
        if (killed)
            relay.beforeCut = () => service.kill('SIGKILL');
        const endpoint = `http://127.0.0.1:${await relay.listen()}/files/`;

        const first = newUpload(file, endpoint, headers, urlStorage, sha256);
        const cut = await runUpload(first, () => first.start());
        assert.equal(cut.succeeded, false, 'the upload ended before the cut');
        assert.ok(cut.url, `no upload was created before the cut: ${cut.error}`);
        await withinBound(relay.whenCut(1), 'close of the cut connection by the service');
        if (killed) {
            await withinBound(service.exited, 'end of the killed service');
            started = await startService(program, folder, data);
            service = started.service;
            relay.targetPort = started.port;
        }

        const second = newUpload(file, endpoint, headers, urlStorage, sha256);
        const previous = await second.findPreviousUploads();
        assert.equal(previous.length, 1, 'the client stored the upload for resuming');
        second.resumeFromPreviousUpload(previous[0]);
        const sentBefore = relay.bytesFromClient;
        const resumed = await runUpload(second, () => second.start());
        assert.ok(resumed.succeeded, `the resumed upload failed: ${resumed.error}`);
        assert.equal(resumed.url, cut.url, 'the same upload went on');
        // The pieces the service had answered before the cut were kept: the upload went on
        // from at least the end of the last whole one. A service killed may not have made the
        // pieces it answered last durable yet; then it went on from where the service held
        // the file. Either way, it sent only what was missing (and the requests' heads).
        if (!killed) {
            assert.ok(resumed.firstOffset >= 2 * mebibyte,
                `resumed at ${resumed.firstOffset}, not after the pieces that got through`);
        }
        const sentAfter = relay.bytesFromClient - sentBefore;
        assert.ok(sentAfter < bytes.length - resumed.firstOffset + 64 * 1024,
            `${sentAfter} bytes sent to resume at ${resumed.firstOffset} of ${bytes.length}`);

        const photos = storedPhotos(data);
        assert.equal(photos.length, 1, 'one photo stored');
        assert.ok(fs.readFileSync(photos[0]).equals(bytes), 'the stored photo is the file');
        assert.deepEqual(fs.readdirSync(path.join(data, 'partial')), [],
            'nothing of the upload left behind');

        service.kill('SIGTERM');
        const code = await withinBound(service.exited, 'end of the service');
        const log = service.log;
        service = null;
        assert.equal(code, 0, 'the service stopped cleanly');
        for (const secret of [password, headers['Lumivista-Password']])
            assert.ok(!log.includes(secret), 'the password is not logged');
    } finally {
        if (relay)
            relay.close();
        if (service)
            service.kill('SIGKILL');
        fs.rmSync(folder, { recursive: true, force: true });
    }
}

// A file the account already holds, sent again by a client with its usual retries: the
// service answers the creation as complete, and the client, which reads no offset from a
// plain creation, sends its first piece at once; the answer to it says that the upload is
// complete, and the client ends with success. The photo is stored once.
async function uploadOfBytesHeld(program) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivista-tus-client-'));
    const data = path.join(folder, 'service');
    let service = null;
    try {
        const started = await startService(program, folder, data);
        service = started.service;
        const headers = await register(started.port, 'nora', 'n0ra-secret');
        const bytes = crypto.randomBytes(2 * mebibyte + 99);
        const file = path.join(folder, 'VID_0002.mp4');
        fs.writeFileSync(file, bytes);
        const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
        const endpoint = `http://127.0.0.1:${started.port}/files/`;

        const first = newUpload(file, endpoint, headers,
            new tus.FileUrlStorage(path.join(folder, 'first.json')), sha256);
        const sent = await runUpload(first, () => first.start());
        assert.ok(sent.succeeded, `the first upload failed: ${sent.error}`);
        assert.equal(storedPhotos(data).length, 1, 'the first upload stored');

        // With the client's own retry waits.
        const again = newUpload(file, endpoint, headers,
            new tus.FileUrlStorage(path.join(folder, 'again.json')), sha256,
            tus.defaultOptions.retryDelays);
        const repeated = await runUpload(again, () => again.start());
        assert.ok(repeated.succeeded,
            `the upload of bytes held failed: ${repeated.error} (${repeated.answers})`);
        // The client sends its first piece at once, without asking where the upload stands:
        // the service answers that piece with the whole length, dropping its bytes, so that the
        // client sees the upload complete at its first try.
        assert.deepEqual(repeated.answers, ['POST 201', 'PATCH 204'],
            `answers: ${repeated.answers}`);
        const photos = storedPhotos(data);
        assert.equal(photos.length, 1, 'one photo stored');
        assert.ok(fs.readFileSync(photos[0]).equals(bytes), 'the stored photo is the file');

        service.kill('SIGTERM');
        const code = await withinBound(service.exited, 'end of the service');
        service = null;
        assert.equal(code, 0, 'the service stopped cleanly');
    } finally {
        if (service)
            service.kill('SIGKILL');
        fs.rmSync(folder, { recursive: true, force: true });
    }
}

async function main() {
    const program = process.argv[2];
    assert.ok(program, 'usage: node ReferenceClientTest.js <lumivista-server>');
    const cases = [
        {
            name: 'the connection cut in the middle of a piece',
            run: () => uploadCutAndResumed(program, false),
        },
        {
            name: 'the service killed in the middle of a piece and started again',
            run: () => uploadCutAndResumed(program, true),
        },
        { name: 'a file the account already holds', run: () => uploadOfBytesHeld(program) },
    ];
    let failed = 0;
    for (const { name, run } of cases) {
        try {
            await run();
            console.log(`passed: ${name}`);
        } catch (error) {
            ++failed;
            console.error(`FAILED: ${name}: ${error.stack || error}`);
        }
    }
    return failed;
}

main().then((failed) => {
    process.exitCode = failed === 0 ? 0 : 1;
}, (error) => {
    console.error(`FAILED: ${error.stack || error}`);
    process.exitCode = 1;
});
