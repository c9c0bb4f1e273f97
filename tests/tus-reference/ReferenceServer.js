'use strict';

// The protocol's reference server, @tus/server with @tus/file-store, for checking the
// program's resumable uploads: uploads under `/files/`, their bytes kept in `folder` (an
// upload's bytes in the file named by its id, its details beside it in "<id>.json"). It takes
// requests through a relay (CuttingRelay.js) that cuts the connection carrying each of the
// client's byte numbers in the first list (counted over every connection), and drops the first
// answer after each of those in the second. The store offers creation, termination and
// expiration, and no checksum extension.
//
//   node ReferenceServer.js <folder> [byte,byte,...] [byte,byte,...]
//
// Writes one line to standard output for each of these: "listening on 127.0.0.1:<port>" once
// it takes requests, "cut <byte>" once a cut connection has been closed by the server too (or
// an answer was dropped), "finished <id> after <count> bytes" once an upload has all its bytes
// (count: what the client had sent in all by then). Ends when its standard input ends, so that
// it never outlives the test that started it.

const { Server, EVENTS } = require('@tus/server');
const { FileStore } = require('@tus/file-store');
const { CuttingRelay } = require('./CuttingRelay');

async function main() {
    const [folder, ...lists] = process.argv.slice(2);
    if (!folder || lists.length > 2) {
        console.error('usage: node ReferenceServer.js <folder> [byte,byte,...] [byte,byte,...]');
        process.exit(2);
    }
    const [cutAt, answerCutAt] = [lists[0] ?? '', lists[1] ?? ''].map((list) => {
        const numbers = list.split(',').filter((text) => text !== '').map(Number);
        if (numbers.some((at) => !Number.isSafeInteger(at) || at <= 0)) {
            console.error(`not a list of byte numbers: ${list}`);
            process.exit(2);
        }
        return numbers;
    });

    const tus = new Server({ path: '/files', datastore: new FileStore({ directory: folder }) });
    const server = tus.listen({ host: '127.0.0.1', port: 0 });
    await new Promise((resolve) => server.once('listening', resolve));

    const relay = new CuttingRelay(server.address().port, cutAt, answerCutAt);
    tus.on(EVENTS.POST_FINISH, (request, response, upload) =>
        console.log(`finished ${upload.id} after ${relay.bytesFromClient} bytes`));
    relay.onCut = (at) => console.log(`cut ${at}`);
    console.log(`listening on 127.0.0.1:${await relay.listen()}`);

    // Nothing it holds needs an orderly end: the test has what it wanted by then.
    process.stdin.on('data', () => {});
    process.stdin.on('end', () => process.exit(0));
}

main().catch((error) => {
    console.error(error.stack || error);
    process.exit(1);
});
