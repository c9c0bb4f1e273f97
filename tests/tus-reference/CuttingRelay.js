'use strict';

// A relay on a free loopback port in front of a server on loopback, passing every
// connection's bytes on both ways. Once, it cuts the connection that carries the client's
// byte number `cutAt` (counted over every connection): that byte is the last one passed on,
// the client's side is destroyed at once (its request fails as on a link that died), and the
// server's side is shut for writing, so that the server sees the request break off. `cut`
// settles once the server has closed that connection too: by then it has dealt with the
// broken request, and a client that asks where the upload stands hears the truth.

const net = require('net');

class CuttingRelay {
    constructor(targetPort, cutAt = null) {
        this.targetPort = targetPort;
        this.cutAt = cutAt;
        this.bytesFromClient = 0;
        this.sockets = new Set();
        this.cut = new Promise((resolve) => {
            this.onCutDone = resolve;
        });
        this.server = net.createServer((client) => this.relay(client));
    }

    // Listens on 127.0.0.1 and gives the port.
    listen() {
        return new Promise((resolve, reject) => {
            this.server.once('error', reject);
            this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port));
        });
    }

    close() {
        for (const socket of this.sockets)
            socket.destroy();
        this.server.close();
    }

    relay(client) {
        const server = net.connect(this.targetPort, '127.0.0.1');
        let cutHere = false;
        for (const socket of [client, server]) {
            this.sockets.add(socket);
            socket.on('error', () => {});
            socket.on('close', () => this.sockets.delete(socket));
        }
        client.on('data', (data) => {
            const room = this.cutAt === null ? Infinity : this.cutAt - this.bytesFromClient;
            if (data.length < room) {
                this.bytesFromClient += data.length;
                if (!server.write(data)) {
                    client.pause();
                    server.once('drain', () => client.resume());
                }
                return;
            }
            this.bytesFromClient += room;
            this.cutAt = null;
            cutHere = true;
            server.end(data.subarray(0, room));
            client.destroy();
        });
        client.on('end', () => server.end());
        client.on('close', () => {
            if (!cutHere)
                server.end();
        });
        server.on('data', (data) => {
            if (!client.destroyed && !client.write(data)) {
                server.pause();
                client.once('drain', () => server.resume());
            }
        });
        server.on('end', () => client.end());
        server.on('close', () => {
            client.destroy();
            if (cutHere)
                this.onCutDone();
        });
    }
}

module.exports = { CuttingRelay };
