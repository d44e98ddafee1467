/* Minimal libstrophe sender: the floor Parley is measured against.
 * Connects, sends every line of FILE as one chat message on CONNECT,
 * disconnects cleanly (the close tag queues behind the messages) and exits.
 * Usage: strophe_send JID TO FILE   (password in $BENCH_PASSWORD,
 * optional CA file in $BENCH_CA_FILE). With BENCH_ONE_WRITE=1 the whole burst
 * goes out as one buffer instead of one write per stanza, to measure what
 * that does to the delivery spread. With BENCH_QUICKACK=1 it acknowledges
 * the server's data at once instead of by delayed ACK, to measure what the
 * server's held answers cost (Linux clears the flag, so it is set again after
 * every step). BENCH_SERVER=host:port connects there instead of the domain's
 * own server (a delay relay); BENCH_DIRECT_TLS=1 speaks TLS from the first
 * byte (Direct TLS) there. */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <strophe.h>

static char **texts;
static size_t ntexts;
static const char *to;
static int sent_ok;
static int sock_fd = -1, ended;

static int nodelay(xmpp_conn_t *conn, void *sock)
{
    int fd = *(int *)sock, one = 1;
    (void)conn;
    sock_fd = fd;
    /* same as Parley: small stanzas must not wait for Nagle */
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

static void on_conn(xmpp_conn_t *conn, xmpp_conn_event_t status, int error,
                    xmpp_stream_error_t *stream_error, void *userdata)
{
    xmpp_ctx_t *ctx = userdata;
    (void)stream_error;
    if (status == XMPP_CONN_CONNECT) {
        const char *one = getenv("BENCH_ONE_WRITE");
        int one_write = one && strcmp(one, "1") == 0;
        char *all = NULL;
        size_t all_len = 0;
        for (size_t i = 0; i < ntexts; i++) {
            xmpp_stanza_t *m = xmpp_message_new(ctx, "chat", to, NULL);
            xmpp_message_set_body(m, texts[i]);
            if (one_write) {
                char *buf;
                size_t len;
                if (xmpp_stanza_to_text(m, &buf, &len) == XMPP_EOK) {
                    all = realloc(all, all_len + len);
                    memcpy(all + all_len, buf, len);
                    all_len += len;
                    xmpp_free(ctx, buf);
                }
            } else {
                xmpp_send(conn, m);
            }
            xmpp_stanza_release(m);
        }
        if (one_write) {
            xmpp_send_raw(conn, all, all_len);
            free(all);
        }
        sent_ok = 1;
        xmpp_disconnect(conn);
    } else {
        if (status != XMPP_CONN_DISCONNECT || error)
            fprintf(stderr, "strophe_send: connection event %d error %d\n",
                    (int)status, error);
        ended = 1;
        xmpp_stop(ctx);
    }
}

static void read_texts(const char *path)
{
    FILE *f = fopen(path, "r");
    char *line = NULL;
    size_t cap = 0, alloc = 0;
    ssize_t n;
    if (!f) {
        perror(path);
        exit(2);
    }
    while ((n = getline(&line, &cap, f)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        if (ntexts == alloc) {
            alloc = alloc ? 2 * alloc : 64;
            texts = realloc(texts, alloc * sizeof(*texts));
        }
        texts[ntexts++] = strdup(line);
    }
    free(line);
    fclose(f);
}

int main(int argc, char **argv)
{
    const char *pass = getenv("BENCH_PASSWORD"), *ca = getenv("BENCH_CA_FILE");
    const char *server = getenv("BENCH_SERVER"), *direct = getenv("BENCH_DIRECT_TLS");
    char *host = NULL;
    unsigned short port = 0;
    long flags = XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM;
    if (argc != 4 || !pass) {
        fprintf(stderr, "usage: BENCH_PASSWORD=... %s JID TO FILE\n", argv[0]);
        return 2;
    }
    to = argv[2];
    read_texts(argv[3]);
    if (server && *server) {
        const char *colon = strrchr(server, ':');
        if (!colon || colon == server) {
            fprintf(stderr, "strophe_send: BENCH_SERVER must be host:port\n");
            return 2;
        }
        host = strndup(server, (size_t)(colon - server));
        port = (unsigned short)atoi(colon + 1);
    }
    if (direct && strcmp(direct, "1") == 0)
        flags |= XMPP_CONN_FLAG_LEGACY_SSL;

    xmpp_initialize();
    xmpp_ctx_t *ctx = xmpp_ctx_new(NULL, xmpp_get_default_logger(XMPP_LEVEL_ERROR));
    xmpp_conn_t *conn = xmpp_conn_new(ctx);
    /* the flags Parley sets: TLS or nothing, and no stream management */
    if (xmpp_conn_set_flags(conn, flags) != XMPP_EOK) {
        fprintf(stderr, "strophe_send: flags refused\n");
        return 2;
    }
    xmpp_conn_set_jid(conn, argv[1]);
    xmpp_conn_set_pass(conn, pass);
    if (ca && *ca)
        xmpp_conn_set_cafile(conn, ca);
    xmpp_conn_set_sockopt_callback(conn, nodelay);
    if (xmpp_connect_client(conn, host, port, on_conn, ctx) != XMPP_EOK) {
        fprintf(stderr, "strophe_send: connect failed\n");
        return 1;
    }
    const char *quickack = getenv("BENCH_QUICKACK");
    if (quickack && strcmp(quickack, "1") == 0) {
        while (!ended) {
            int one = 1;
            xmpp_run_once(ctx, 50);
            if (sock_fd >= 0)
                setsockopt(sock_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
        }
    } else {
        xmpp_run(ctx);
    }
    xmpp_conn_release(conn);
    xmpp_ctx_free(ctx);
    xmpp_shutdown();
    for (size_t i = 0; i < ntexts; i++)
        free(texts[i]);
    free(texts);
    free(host);
    return sent_ok ? 0 : 1;
}
