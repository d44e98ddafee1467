# The scripted resolver's flood scenarios (tools/dns-server.py), checked without
# Parley (c-ares through aiodns, Python sockets): the package's tests count on an
# answer of 3,200 SRV targets whose address queries go unanswered (flood) or get
# NXDOMAIN at once (floodnx).

# Runs Python `code` with `args`; what it printed, one line an element.
python_lines <- function(code, args = character()) {
  res <- processx::run(test_host()$python, c("-c", paste(code, collapse = "\n"), args),
                       timeout = 20)
  strsplit(trimws(res$stdout), "\n")[[1]]
}

test_that("flood and floodnx answer 3,200 SRV targets over TCP, the truncation bit over UDP", {
  th <- skip_without_test_host()
  for (scenario in c("flood", "floodnx")) {
    name <- paste0("_xmpp-client._tcp.", scenario, ".", th$dns_zone)
    # Over UDP: the truncation bit and no record (a raw query, so that no
    # client's own retry over TCP hides it).
    udp <- python_lines(c(
      "import socket, struct, sys",
      "name = b''.join(bytes([len(l)]) + l.encode() for l in sys.argv[2].split('.')) + b'\\0'",
      "q = struct.pack('>HHHHHH', 0x5056, 0x0100, 1, 0, 0, 0) + name + b'\\0\\x21\\0\\x01'",
      "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)",
      "u.settimeout(1)",
      "u.sendto(q, (sys.argv[1], 53))",
      "r = u.recv(4096)",
      "print(r[:2] == q[:2], bool(r[2] & 0x02), struct.unpack('>H', r[6:8])[0])"
    ), c(th$dns_resolver, name))
    expect_identical(udp, "True True 0", label = scenario)
    # c-ares asks again over TCP after the truncation bit.
    srv <- python_lines(c(
      "import asyncio, sys, aiodns",
      "async def srv():",
      "    return await aiodns.DNSResolver(nameservers=[sys.argv[1]]).query(sys.argv[2], 'SRV')",
      "for x in asyncio.run(srv()):",
      "    print(x.priority, x.weight, x.port, x.host)"
    ), c(th$dns_resolver, name))
    rr <- utils::read.table(text = srv, col.names = c("priority", "weight", "port", "host"))
    targets <- paste0(c(sprintf("h%03d", 0:249), sprintf("p%02d", 0:15)), ".", scenario, ".",
                      th$dns_zone)
    expect_identical(nrow(rr), 3200L, label = scenario)
    expect_true(all(rr$port == 5222), label = scenario)
    expect_identical(sort(unique(rr$host)), sort(targets), label = scenario)
    # The 16 records of priority 0, each its own name, come last in the answer.
    first <- rr[rr$priority == 0, ]
    expect_identical(first$host, paste0(sprintf("p%02d", 0:15), ".", scenario, ".", th$dns_zone),
                     label = scenario)
    expect_identical(first$weight, 1:16, label = scenario)
    expect_identical(which(rr$priority == 0), 3185:3200, label = scenario)
    expect_true(all(rr$priority[1:3184] == 10), label = scenario)
  }
})

test_that("flood's names get no address answer, floodnx's NXDOMAIN at once", {
  th <- skip_without_test_host()
  zone <- th$dns_zone
  names <- c(paste0("p00.flood.", zone), paste0("h123.flood.", zone), paste0("flood.", zone),
             paste0("p00.floodnx.", zone), paste0("h123.floodnx.", zone), paste0("floodnx.", zone))
  # Per name and type (A, AAAA): the reply's rcode and answer count, or "none"
  # within 0.5 s.
  got <- python_lines(c(
    "import select, socket, struct, sys",
    "for i, name in enumerate(sys.argv[2:]):",
    "    for qtype in (1, 28):",
    "        labels = b''.join(bytes([len(l)]) + l.encode() for l in name.split('.'))",
    "        q = struct.pack('>HHHHHH', 0x6000 + 2 * i + (qtype == 28), 0x0100, 1, 0, 0, 0)",
    "        q += labels + b'\\0' + struct.pack('>HH', qtype, 1)",
    "        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)",
    "        u.connect((sys.argv[1], 53))",
    "        u.send(q)",
    "        if select.select([u], [], [], 0.5)[0]:",
    "            r = u.recv(4096)",
    "            print(name, qtype, r[3] & 0x0F, struct.unpack('>H', r[6:8])[0])",
    "        else:",
    "            print(name, qtype, 'none')",
    "        u.close()"
  ), c(th$dns_resolver, names))
  want <- c(paste(rep(names[1:3], each = 2), c(1, 28), "none"),
            paste(rep(names[4:6], each = 2), c(1, 28), "3 0"))
  expect_identical(got, want)
  log <- readLines(th$dns_log, warn = FALSE)
  expect_match(log, paste0("A p00\\.flood\\.", zone, ": not answered"), all = FALSE)
  expect_match(log, paste0("AAAA floodnx\\.", zone, ": NXDOMAIN"), all = FALSE)
})
