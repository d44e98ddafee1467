/* A receiving XMPP client on libstrophe, for servers that Debian 12's slixmpp
 * logs in to only by falling back to PLAIN (Prosody 13). Logs in (TLS
 * required, certificate verified), goes online, says READY on stderr, then
 * writes every message stanza it gets as one JSON line: from, to, type, id,
 * body (null when none), ts (seconds since the epoch), receipt_request (a
 * XEP-0184 request), replace (the id a XEP-0308 correction replaces, or
 * null) and error (the condition of a type="error" message, or null).
 *
 * Usage: strophe-receiver --jid JID [--server HOST[:PORT]] [--count N]
 *          [--timeout S] [--login-timeout S] [--out FILE] [--ca FILE]
 *          [--receipts] [--verbose]
 * The password is read from $STROPHE_RECEIVER_PASSWORD (not an argument, so
 * that ps does not show it). It stops after N messages with a body (default
 * 1) or S seconds after READY (default 10) and exits 0; READY names the SASL
 * mechanism used. A failed login is said on stderr, exit 1; bad usage, 2.
 * --receipts answers each receipt request as a phone's client would. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <strophe.h>

#define NS_RECEIPTS "urn:xmpp:receipts"
#define NS_CORRECT "urn:xmpp:message-correct:0"
#define NS_STANZAS "urn:ietf:params:xml:ns:xmpp-stanzas"

static struct {
    FILE *out;
    int verbose, receipts;
    long want, got;
    int online, ended, failed;
    char mechanism[64];
    char why[512];
} st;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double since_boot(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void json_string(FILE *f, const char *s)
{
    if (!s) {
        fputs("null", f);
        return;
    }
    fputc('"', f);
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
        switch (*p) {
        case '"': fputs("\\\"", f); break;
        case '\\': fputs("\\\\", f); break;
        case '\n': fputs("\\n", f); break;
        case '\r': fputs("\\r", f); break;
        case '\t': fputs("\\t", f); break;
        default:
            if (*p < 0x20)
                fprintf(f, "\\u%04x", *p);
            else
                fputc(*p, f); /* the parser hands over valid UTF-8 only */
        }
    }
    fputc('"', f);
}

/* The library tells neither the mechanism it chose nor the server's SASL
 * condition through its API: both are read from its debug lines. */
static void on_log(void *userdata, xmpp_log_level_t level, const char *area,
                   const char *msg)
{
    const char *at;
    (void)userdata;
    if (st.verbose || level >= XMPP_LEVEL_ERROR)
        fprintf(stderr, "%s %s\n", area, msg);
    if (strncmp(msg, "SENT: <auth ", 12) == 0 &&
        (at = strstr(msg, "mechanism=\"")) != NULL) {
        at += strlen("mechanism=\"");
        size_t n = strcspn(at, "\"");
        if (n >= sizeof st.mechanism)
            n = sizeof st.mechanism - 1;
        memcpy(st.mechanism, at, n);
        st.mechanism[n] = '\0';
    } else if ((strncmp(msg, "RECV: <failure", 14) == 0 ||
                strncmp(msg, "RECV: <stream:error", 19) == 0) &&
               !st.why[0]) {
        /* The first refusal: the library then tries the next mechanism, whose
         * refusal (a downgrade, say) hides why. */
        snprintf(st.why, sizeof st.why, "%s", msg + 6);
    }
}

/* The name of the first element child of `parent` in namespace `ns`. */
static const char *condition(xmpp_stanza_t *parent, const char *ns)
{
    for (xmpp_stanza_t *c = xmpp_stanza_get_children(parent); c;
         c = xmpp_stanza_get_next(c)) {
        const char *cns = xmpp_stanza_get_ns(c);
        if (xmpp_stanza_is_tag(c) && cns && strcmp(cns, ns) == 0)
            return xmpp_stanza_get_name(c);
    }
    return NULL;
}

static void send_receipt(xmpp_conn_t *conn, xmpp_stanza_t *msg, const char *id)
{
    xmpp_ctx_t *ctx = xmpp_conn_get_context(conn);
    const char *from = xmpp_stanza_get_from(msg);
    xmpp_stanza_t *reply = xmpp_message_new(ctx, NULL, from, NULL);
    xmpp_stanza_t *received = xmpp_stanza_new(ctx);
    xmpp_stanza_set_name(received, "received");
    xmpp_stanza_set_ns(received, NS_RECEIPTS);
    xmpp_stanza_set_id(received, id);
    xmpp_stanza_add_child(reply, received);
    xmpp_stanza_release(received);
    xmpp_send(conn, reply);
    xmpp_stanza_release(reply);
}

static int on_message(xmpp_conn_t *conn, xmpp_stanza_t *msg, void *userdata)
{
    (void)userdata;
    xmpp_ctx_t *ctx = xmpp_conn_get_context(conn);
    const char *type = xmpp_stanza_get_type(msg);
    const char *id = xmpp_stanza_get_id(msg);
    xmpp_stanza_t *body = xmpp_stanza_get_child_by_name(msg, "body");
    xmpp_stanza_t *request =
        xmpp_stanza_get_child_by_name_and_ns(msg, "request", NS_RECEIPTS);
    xmpp_stanza_t *replace =
        xmpp_stanza_get_child_by_name_and_ns(msg, "replace", NS_CORRECT);
    xmpp_stanza_t *error = xmpp_stanza_get_child_by_name(msg, "error");
    char *text = body ? xmpp_stanza_get_text(body) : NULL;
    /* An empty <body/> has no text node: it is still a body. */
    const char *shown = body ? (text ? text : "") : NULL;

    fputs("{\"from\": ", st.out);
    json_string(st.out, xmpp_stanza_get_from(msg));
    fputs(", \"to\": ", st.out);
    json_string(st.out, xmpp_stanza_get_to(msg));
    fputs(", \"type\": ", st.out);
    json_string(st.out, type ? type : "normal");
    fputs(", \"id\": ", st.out);
    json_string(st.out, id);
    fputs(", \"body\": ", st.out);
    json_string(st.out, shown);
    fprintf(st.out, ", \"ts\": %.6f, \"receipt_request\": %s, \"replace\": ",
            now(), request ? "true" : "false");
    json_string(st.out, replace ? xmpp_stanza_get_id(replace) : NULL);
    fputs(", \"error\": ", st.out);
    json_string(st.out, error ? condition(error, NS_STANZAS) : NULL);
    fputs("}\n", st.out);
    fflush(st.out);
    if (text)
        xmpp_free(ctx, text);

    if (st.receipts && request && id && !(type && strcmp(type, "error") == 0))
        send_receipt(conn, msg, id);
    if (body && ++st.got >= st.want)
        st.ended = 1;
    return 1;
}

static void on_conn(xmpp_conn_t *conn, xmpp_conn_event_t status, int error,
                    xmpp_stream_error_t *stream_error, void *userdata)
{
    (void)stream_error;
    (void)userdata;
    if (status == XMPP_CONN_CONNECT) {
        xmpp_ctx_t *ctx = xmpp_conn_get_context(conn);
        xmpp_handler_add(conn, on_message, NULL, "message", NULL, NULL);
        xmpp_stanza_t *presence = xmpp_presence_new(ctx);
        xmpp_send(conn, presence);
        xmpp_stanza_release(presence);
        st.online = 1;
        fprintf(stderr, "READY %s mechanism=%s\n", xmpp_conn_get_bound_jid(conn),
                st.mechanism[0] ? st.mechanism : "unknown");
        return;
    }
    if (!st.online) {
        st.failed = 1;
        if (!st.why[0])
            snprintf(st.why, sizeof st.why, "disconnected before the login (%s)",
                     error > 0 ? strerror(error) : "no connection");
    } else if (!st.ended) {
        snprintf(st.why, sizeof st.why, "disconnected by the server");
    }
    st.ended = 2;
}

static void usage(void)
{
    fputs("usage: strophe-receiver --jid JID [--server HOST[:PORT]] [--count N] "
          "[--timeout S] [--login-timeout S] [--out FILE] [--ca FILE] "
          "[--receipts] [--verbose]\n(password in $STROPHE_RECEIVER_PASSWORD)\n",
          stderr);
    exit(2);
}

static double number(const char *s, double lo)
{
    char *end;
    double v = strtod(s, &end);
    if (*s == '\0' || *end != '\0' || !(v >= lo))
        usage();
    return v;
}

int main(int argc, char **argv)
{
    const char *jid = NULL, *server = NULL, *out = NULL, *ca = NULL;
    double timeout = 10, login_timeout = 10;
    st.want = 1;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        int more = i + 1 < argc;
        if (strcmp(a, "--receipts") == 0) st.receipts = 1;
        else if (strcmp(a, "--verbose") == 0) st.verbose = 1;
        else if (!more) usage();
        else if (strcmp(a, "--jid") == 0) jid = argv[++i];
        else if (strcmp(a, "--server") == 0) server = argv[++i];
        else if (strcmp(a, "--out") == 0) out = argv[++i];
        else if (strcmp(a, "--ca") == 0) ca = argv[++i];
        else if (strcmp(a, "--count") == 0) st.want = (long)number(argv[++i], 1);
        else if (strcmp(a, "--timeout") == 0) timeout = number(argv[++i], 0);
        else if (strcmp(a, "--login-timeout") == 0) login_timeout = number(argv[++i], 0);
        else usage();
    }
    const char *password = getenv("STROPHE_RECEIVER_PASSWORD");
    if (!jid || !password)
        usage();
    st.out = out ? fopen(out, "a") : stdout;
    if (!st.out) {
        perror(out);
        return 2;
    }

    /* host[:port], or [v6]:port */
    char host[256] = "";
    unsigned short port = 0;
    if (server) {
        const char *colon = strrchr(server, ':');
        const char *close = strchr(server, ']');
        size_t n = strlen(server);
        if (colon && (!close || colon > close)) {
            port = (unsigned short)number(colon + 1, 1);
            n = (size_t)(colon - server);
        }
        if (server[0] == '[' && close) {
            server++;
            n = (size_t)(close - server);
        }
        if (n == 0 || n >= sizeof host)
            usage();
        memcpy(host, server, n);
        host[n] = '\0';
    }

    xmpp_initialize();
    xmpp_log_t log = {on_log, NULL};
    xmpp_ctx_t *ctx = xmpp_ctx_new(NULL, &log);
    xmpp_conn_t *conn = xmpp_conn_new(ctx);
    long flags = XMPP_CONN_FLAG_MANDATORY_TLS;
#ifdef XMPP_CONN_FLAG_DISABLE_SM
    /* 0.12.2 leaves stream management's switch unset without this call's flag */
    flags |= XMPP_CONN_FLAG_DISABLE_SM;
#endif
    xmpp_conn_set_flags(conn, flags);
    if (ca)
        xmpp_conn_set_cafile(conn, ca);
    xmpp_conn_set_jid(conn, jid);
    xmpp_conn_set_pass(conn, password);

    int rc = 0;
    if (xmpp_connect_client(conn, server ? host : NULL, port, on_conn, NULL) !=
        XMPP_EOK) {
        fprintf(stderr, "could not log in: could not start connecting to %s\n",
                server ? host : jid);
        rc = 1;
    } else {
        double start = since_boot(), ready_at = 0;
        while (!st.ended) {
            xmpp_run_once(ctx, 100);
            double t = since_boot();
            if (st.online && ready_at == 0)
                ready_at = t;
            if (!st.online && t - start > login_timeout) {
                snprintf(st.why, sizeof st.why, "no login within %g s", login_timeout);
                st.failed = 1;
                break;
            }
            if (ready_at > 0 && t - ready_at > timeout)
                break;
        }
        if (st.failed) {
            fprintf(stderr, "could not log in: %s\n", st.why);
            rc = 1;
        } else if (st.ended == 2 && st.why[0]) {
            fprintf(stderr, "%s\n", st.why);
        }
        if (st.ended != 2) {
            /* the close tag goes out behind any receipts still queued */
            xmpp_disconnect(conn);
            double until = since_boot() + 2;
            while (st.ended != 2 && since_boot() < until)
                xmpp_run_once(ctx, 100);
        }
        fprintf(stderr, "DONE %ld\n", st.got);
    }
    xmpp_conn_release(conn);
    xmpp_ctx_free(ctx);
    xmpp_shutdown();
    if (out)
        fclose(st.out);
    return rc;
}
