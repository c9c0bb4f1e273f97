'use strict';

// A relay on a free loopback port in front of a server on loopback, passing every
// connection's bytes on both ways. It cuts the connection that carries each of the client's
// byte numbers in `cutAt` (counted over every connection): that byte is the last one passed
// on, the client's side is destroyed at once (its request fails as on a link that died), and
// the server's side is shut for writing, so that the server sees the request break off. A cut
// counts as done once the server has closed that connection too: by then it has dealt with
// the broken request, and a client that asks where the upload stands hears the truth.
// Likewise, once the client has sent each of the byte numbers in `answerCutAt`, the next
// answer that comes from the server is dropped with its connection: the request arrived whole
// and was done, and the client never hears so.

const net = require('net');

class CuttingRelay {
    // New connections go to `targetPort`, which may change between them.
    constructor(targetPort, cutAt = [], answerCutAt = []) {
        this.targetPort = targetPort;
        this.cutAt = [...cutAt].sort((a, b) => a - b);
        this.answerCutAt = [...answerCutAt].sort((a, b) => a - b);
        this.bytesFromClient = 0;
        this.cutsDone = 0;
        // Called with the cut's byte number when a cut is done, and just before it begins.
        this.onCut = () => {};
        this.beforeCut = () => {};
        this.waiting = [];
        this.sockets = new Set();
        this.server = net.createServer((client) => this.relay(client));
    }

    // Listens on 127.0.0.1 and gives the port.
    listen() {
        return new Promise((resolve, reject) => {
            this.server.once('error', reject);
            this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port));
        });
    }

    // Settles once `count` cuts are done.
    whenCut(count) {
        return new Promise((resolve) => {
            if (this.cutsDone >= count)
                resolve();
            else
                this.waiting.push({ count, resolve });
        });
    }

    close() {
        for (const socket of this.sockets)
            socket.destroy();
        this.server.close();
    }

    relay(client) {
        const server = net.connect(this.targetPort, '127.0.0.1');
        let cutHere = null;
        for (const socket of [client, server]) {
            this.sockets.add(socket);
            socket.on('error', () => {});
            socket.on('close', () => this.sockets.delete(socket));
        }
        client.on('data', (data) => {
            const room = this.cutAt.length === 0 ? Infinity : this.cutAt[0] - this.bytesFromClient;
            if (data.length < room) {
                this.bytesFromClient += data.length;
                if (!server.write(data)) {
                    client.pause();
                    server.once('drain', () => client.resume());
                }
                return;
            }
            this.bytesFromClient += room;
            cutHere = this.cutAt.shift();
            this.beforeCut(cutHere);
            server.end(data.subarray(0, room));
            client.destroy();
        });
        client.on('end', () => server.end());
        client.on('close', () => {
            if (cutHere === null)
                server.end();
        });
        server.on('data', (data) => {
            if (cutHere === null && this.answerCutAt.length > 0 &&
                this.bytesFromClient >= this.answerCutAt[0]) {
                cutHere = this.answerCutAt.shift();
                this.beforeCut(cutHere);
                client.destroy();
                server.destroy();
                return;
            }
            if (!client.destroyed && !client.write(data)) {
                server.pause();
                client.once('drain', () => server.resume());
            }
        });
        server.on('end', () => client.end());
        server.on('close', () => {
            client.destroy();
            if (cutHere !== null)
                this.cutDone(cutHere);
        });
    }

    cutDone(at) {
        ++this.cutsDone;
        this.onCut(at);
        this.waiting = this.waiting.filter((waiter) => {
            if (this.cutsDone < waiter.count)
                return true;
            waiter.resolve();
            return false;
        });
    }
}

module.exports = { CuttingRelay };
