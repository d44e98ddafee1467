# The credential mask on its own, fed lines shaped like the library's.
mask <- function(x) Parley:::mask_credentials(x)

test_that("SASL and legacy login payloads are masked, markup kept", {
  cases <- list(
    list(line = 'SENT: <auth xmlns="urn:ietf:params:xml:ns:xmpp-sasl" mechanism="PLAIN">AHVzZXIAczNjcmV0LVBX</auth>',
         secrets = "AHVzZXIAczNjcmV0LVBX",
         kept = c('<auth xmlns="urn:ietf:params:xml:ns:xmpp-sasl" mechanism="PLAIN">', "</auth>")),
    list(line = "SENT: <sasl:auth xmlns:sasl='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='SCRAM-SHA-1'>biwsbj11c2VyLHI9YWJj</sasl:auth>",
         secrets = "biwsbj11c2VyLHI9YWJj",
         kept = c("<sasl:auth xmlns:sasl='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='SCRAM-SHA-1'>", "</sasl:auth>")),
    list(line = 'SENT: <iq id="_xmpp_auth1" type="set"><query xmlns="jabber:iq:auth"><username>user</username><password>s3cret-PW</password><resource>res</resource></query></iq>',
         secrets = c("s3cret-PW", ">user<"),
         kept = c('<query xmlns="jabber:iq:auth">', "<password>", "</password>", "</iq>")),
    list(line = 'RECV: <challenge xmlns="urn:ietf:params:xml:ns:xmpp-sasl">cj1hYmMscz1zYWx0LGk9NDA5Ng==</challenge><success xmlns="urn:ietf:params:xml:ns:xmpp-sasl">dj1zaWduYXR1cmU=</success>',
         secrets = c("cj1hYmMscz1zYWx0LGk9NDA5Ng==", "dj1zaWduYXR1cmU="),
         kept = c("<challenge", "</challenge><success", "</success>")),
    list(line = 'SENT: <response xmlns="urn:ietf:params:xml:ns:xmpp-sasl">Yz1iaXdzLHI9\nYWJj</response>',
         secrets = c("Yz1iaXdz", "YWJj"),
         kept = c("<response", "</response>")),
    # Cut off inside the element, and inside its start tag.
    list(line = 'SENT: <auth xmlns="urn:ietf:params:xml:ns:xmpp-sasl" mechanism="PLAIN">AHVzZXIAczNj',
         secrets = "AHVzZXIAczNj", kept = 'mechanism="PLAIN">'),
    list(line = 'SENT: <auth mechanism="PLAIN" xmlns="urn:ietf:params:xml:ns:xmpp-sa',
         secrets = "xmpp-sa", kept = "SENT: "),
    # A fragment whose start tag was lost.
    list(line = "parse error [AHVzZXIAczNjcmV0LVBX</auth>]",
         secrets = "AHVzZXIAczNjcmV0LVBX", kept = "</auth>")
  )
  for (case in cases) {
    out <- mask(case$line)
    for (s in case$secrets) expect_false(grepl(s, out, fixed = TRUE), info = out)
    for (k in case$kept) expect_true(grepl(k, out, fixed = TRUE), info = out)
    expect_match(out, "[masked]", fixed = TRUE)
  }
})

test_that("lines without credentials pass unchanged", {
  lines <- c(
    'SENT: <?xml version="1.0"?><stream:stream to="localhost" xml:lang="en" version="1.0" xmlns="jabber:client" xmlns:stream="http://etherx.jabber.org/streams">',
    'RECV: <stream:stream id="s1" version="1.0" from="localhost">',
    'SENT: <message type="chat" to="me@example.org"><body>50% &lt;done&gt; &amp; "%d"\nsecond line</body></message>',
    'RECV: <features xmlns="http://etherx.jabber.org/streams"><mechanisms xmlns="urn:ietf:params:xml:ns:xmpp-sasl"><mechanism>SCRAM-SHA-1</mechanism></mechanisms></features>',
    'SENT: </stream:stream>',
    'RECV: <success xmlns="urn:ietf:params:xml:ns:xmpp-sasl"/>',
    "Connection attempt timed out.",
    "sock_connect() to localhost:5222 returned -1",
    ""
  )
  # The offered mechanisms are names, not secrets: shown as they came.
  expect_identical(mask(lines), lines)
})

test_that("mechanism names show only where the server lists them", {
  plus <- paste0('RECV: <stream:features><mechanisms xmlns="urn:ietf:params:xml:ns:xmpp-sasl">',
                 '<mechanism>SCRAM-SHA-1</mechanism><mechanism>SCRAM-SHA-1-PLUS</mechanism></mechanisms>',
                 '<sasl-channel-binding xmlns="urn:xmpp:sasl-cb:0"><channel-binding type="tls-exporter"/>',
                 '</sasl-channel-binding></stream:features>')
  expect_identical(mask(plus), plus)
  # The same names inside login elements, or beside the list, stay masked.
  hidden <- c(
    '<auth xmlns="urn:ietf:params:xml:ns:xmpp-sasl"><mechanisms><mechanism>czNjcmV0</mechanism></mechanisms></auth>',
    '<mechanisms xmlns="urn:ietf:params:xml:ns:xmpp-sasl"><other>czNjcmV0</other></mechanisms>',
    '<response xmlns="urn:ietf:params:xml:ns:xmpp-sasl"><mechanism>czNjcmV0</mechanism></response>',
    '<mechanism xmlns="urn:ietf:params:xml:ns:xmpp-sasl">czNjcmV0</mechanism>')
  for (line in hidden) expect_false(grepl("czNjcmV0", mask(paste("SENT:", line)), fixed = TRUE), label = line)
})

test_that("markup that cannot be parsed is masked to the end of the line", {
  out <- mask(c("SENT: <auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism=PLAIN>AHVz</auth>",
                "RECV: <x a=\"1\"><body>fine</body></x> trailing < stuff AHVzZXI",
                "SENT: <auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><!-- AHVz"))
  expect_identical(out[1], "SENT: [masked]")
  expect_identical(out[2], "RECV: <x a=\"1\"><body>fine</body></x> trailing [masked]")
  expect_false(grepl("AHVz", out[3], fixed = TRUE))
})

test_that("namespaces are compared after their character references are read", {
  sasl <- function(ns) sprintf('RECV: <failure xmlns="%s"><text>REASON-X</text></failure>', ns)
  query <- function(ns, q = '"') {
    sprintf("SENT: <iq type='set'><query xmlns=%s%s%s><username>NAME-X</username><digest>DIGEST-X</digest></query></iq>",
            q, ns, q)
  }
  masked <- c(
    sasl("urn:ietf:params:xml:ns:xmpp&#45;sasl"),
    sasl("urn:ietf:params:xml:ns:xmpp&#x2D;sasl"),
    sasl("urn:ietf:params:xml:ns:xmpp&#x2d;sasl"),
    sasl("&#117;&#x72;&#0110;:ietf:params:xml:ns:xmpp-sasl"),
    sasl("urn&#x003A;ietf&#58;params:xml:ns:xmpp-&#x73;&#x61;&#x73;&#x6C;"),
    query("jabber&#58;iq:auth", "'"),
    query("jabber:iq:&#97;uth"),
    query("&#x6A;abber:iq:auth"),
    # Prefixed, the declaration on the element or on its parent.
    "SENT: <s:failure xmlns:s='urn:ietf:params:xml:ns:xmpp&#45;sasl'><s:text>REASON-X</s:text></s:failure>",
    "SENT: <iq xmlns:a=\"jabber&#x3a;iq&#x3a;auth\"><a:query><a:username>NAME-X</a:username></a:query></iq>"
  )
  out <- mask(masked)
  for (i in seq_along(out)) {
    expect_false(grepl("-X<", out[i], fixed = TRUE), info = out[i])
    expect_match(out[i], ">[masked]</", fixed = TRUE, info = out[i])
  }
  # Markup, references included, is kept as it was.
  expect_match(out[1], 'xmlns="urn:ietf:params:xml:ns:xmpp&#45;sasl"><text>', fixed = TRUE)

  # Read as XML reads them, once: these name other namespaces.
  others <- c(
    sasl("urn:ietf:params:xml:ns:xmpp&amp;sasl"),
    sasl("urn:ietf:params:xml:ns:xmpp&amp;#45;sasl"),
    query("jabber:iq:auth&#x20;"),
    query("&#106;abber:client"),
    'SENT: <message xmlns="jabber:client&amp;&lt;&gt;&quot;&apos;" to="a&amp;b@example.org"><body>hi &amp; bye</body></message>'
  )
  expect_identical(mask(others), others)
})

test_that("a namespace whose references cannot be read is taken for a login one", {
  refs <- c("&bogus;", "&#xZZ;", "&#;", "&#x;", "&#45", "&", "&#0;", "&#xD800;",
            "&#x110000;", "&#99999999999999999999;", "&#-45;", "&AMP;")
  lines <- c(
    sprintf('RECV: <failure xmlns="urn:ietf:params:xml:ns:xmpp%ssasl"><text>REASON-X</text></failure>', refs),
    sprintf("SENT: <message xmlns='jabber:client%s'><body>BODY-X</body></message>", refs[1:3]),
    sprintf('SENT: <p:x xmlns:p="jabber:iq%sauth"><p:y>BODY-X</p:y></p:x>', refs[4:6])
  )
  out <- mask(lines)
  for (i in seq_along(out)) {
    expect_false(grepl("-X<", out[i], fixed = TRUE), info = out[i])
    expect_match(out[i], "</", fixed = TRUE, info = out[i])
  }
})

test_that("a namespace declared twice on one element is taken for a login one", {
  out <- mask(c(
    'RECV: <failure xmlns="urn:ietf:params:xml:ns:xmpp-sasl" xmlns="jabber:client"><text>REASON-X</text></failure>',
    "SENT: <p:query xmlns:p='jabber:iq:auth' xmlns:p='jabber:iq:roster'><p:username>NAME-X</p:username></p:query>"))
  expect_false(any(grepl("-X<", out, fixed = TRUE)), info = out)
})

test_that("login elements are masked in any namespace, also with a mangled one", {
  lines <- c(
    'SENT: <auth xmlns="urn:ietf:params:xml:ns:xmpp-sas" mechanism="PLAIN">AHVzZXIAczNjcmV0</auth>',
    'SENT: <response xmlns="jabber:client">Yz1iaXdzLHI9</response>',
    "RECV: <challenge>cj1hYmMscz1z</challenge>",
    'RECV: <success xmlns="urn:xmpp:sasl:2">dj1zaWdu</success>',
    "SENT: <iq type='set'><query xmlns='jabber:iq:register'><password>s3cret-PW</password></query></iq>",
    # The legacy query's namespace mangled: its password is still one.
    'SENT: <iq type="set"><query xmlns="jabber:iq:aut"><password>s3cret-PW</password></query></iq>')
  out <- mask(lines)
  for (s in c("AHVzZXIAczNjcmV0", "Yz1iaXdzLHI9", "cj1hYmMscz1z", "dj1zaWdu", "s3cret-PW")) {
    expect_false(any(grepl(s, out, fixed = TRUE)), label = s)
  }
  expect_match(out, ">[masked]</", fixed = TRUE)
})

test_that("content before a login end tag whose start is not open is masked", {
  cases <- list(
    # Start tag lost, content mixed with markup.
    c("parse error [AHVz<x/>ZXIA</auth>]", "[masked]<x/>[masked]</auth>]"),
    # Closed too early, by a stray '/' or an end tag.
    c('SENT: <auth xmlns="urn:ietf:params:xml:ns:xmpp-sasl"/>AHVzZXIA<x></auth>',
      '[masked]<auth xmlns="urn:ietf:params:xml:ns:xmpp-sasl"/>[masked]<x></auth>'),
    c("SENT: <x><password/>s3cret-PW</x></password>", "[masked]<x><password/>[masked]</x></password>"),
    # Only the content since the previous such end tag is masked again.
    c("a</auth>b</response>", "[masked]</auth>[masked]</response>"),
    # A stream end tag is nothing of the kind.
    c("RECV: </stream:stream>", "RECV: </stream:stream>"),
    c("RECV: stray text</body>", "RECV: stray text</body>")
  )
  for (case in cases) expect_identical(mask(case[1]), case[2])
})

test_that("markup that cannot be parsed also masks what came before a login end tag", {
  out <- mask(c(
    "parse error [AHVzZXIA<<x></auth>]",
    "parse error [s3cret-PW</x</password>]",
    '><digest>s3cret-PW</digest><username a="1"b="2"/></query></iq>',
    # The end tag ahead closes an open element: nothing before was lost.
    'SENT: <auth xmlns="urn:ietf:params:xml:ns:xmpp-sasl">AHVzZXIA</auth x>'))
  expect_identical(out[1:2], c("[masked][masked]", "[masked][masked]"))
  expect_false(grepl("s3cret", out[3], fixed = TRUE))
  expect_identical(out[3], "[masked]<digest>[masked]</digest>[masked]")
  expect_identical(out[4], 'SENT: <auth xmlns="urn:ietf:params:xml:ns:xmpp-sasl">[masked][masked]')
})

test_that("markup the library never writes is not read as a way out of a login element", {
  sasl <- 'xmlns="urn:ietf:params:xml:ns:xmpp-sasl"'
  lines <- c(
    # A comment or CDATA that swallows the login element, then ends further on.
    sprintf("SENT: <!--a--<auth %s>AHVzZXIA</auth><!--b-->", sasl),
    sprintf("SENT: <!--a <auth %s>AHVzZXIA</auth> b-->", sasl),
    sprintf("SENT: <![CDATA[a]]<auth %s>AHVzZXIA</auth><![CDATA[b]]>", sasl),
    sprintf("SENT: <?a ?<auth %s>AHVzZXIA</auth><?b?>", sasl),
    # An attribute value that runs over the element.
    sprintf('SENT: <x a="1><auth %s>AHVzZXIA</auth><y b="2">', sasl),
    sprintf('SENT: <auth %s mechanism="PLAIN>AHVzZXIA" x="1"></auth>', sasl),
    # Attributes run together.
    sprintf('SENT: <auth %s mechanism="PLAIN"AHVzZXIA="1"/>', sasl))
  out <- mask(lines)
  expect_false(any(grepl("AHVzZXIA", out, fixed = TRUE)), info = out)
  expect_true(all(endsWith(out, "[masked]")), info = out)
})

test_that("the mask takes linear time on hostile lines", {
  # Each shape at about 1 to 1.5 MB and twice that. A rescan per tag would take minutes.
  shapes <- list(
    unmatched_tags = function(n) paste0(strrep("<a>", n %/% 2), strrep("</b>", n %/% 2)),
    lost_login_ends = function(n) paste0(strrep("<a>", n %/% 4), strrep("x</auth>", n %/% 4)),
    deep_long_namespace = function(n) paste0('<a xmlns="', strrep("u", n), '">', strrep("<b>", n / 2)),
    many_attributes = function(n) paste0("<a", strrep(' b="1"', n / 2), ">"),
    deep_prefixes = function(n) paste0(strrep("<a xmlns:p='u'>", n %/% 8), strrep("<q:x>", n %/% 4)),
    references = function(n) paste0('<a xmlns="', strrep("&#45;", n %/% 2), '">x</a>'),
    masked_runs = function(n) {
      paste0('<auth xmlns="urn:ietf:params:xml:ns:xmpp-sasl">', strrep("x<b/>", n %/% 2))
    },
    lt_runs = function(n) paste0("<auth>", strrep("<<x", n), "</auth>")
  )
  seconds <- function(line) {
    min(replicate(2, system.time(mask(line), gcFirst = FALSE)[["elapsed"]]))
  }
  n <- 4e5
  for (name in names(shapes)) {
    small <- shapes[[name]](n)
    large <- shapes[[name]](2 * n)
    expect_gt(nchar(large), 2e6)
    gc()
    t_small <- seconds(small)
    t_large <- seconds(large)
    expect_lt(t_large, 1.5, label = paste(name, "seconds for", nchar(large), "bytes"))
    # Linear doubles (a little more once the stack outgrows the caches),
    # quadratic quadruples.
    expect_lt(t_large, 3.5 * t_small + 0.05,
              label = sprintf("%s: %.3f s, after %.3f s for half", name, t_large, t_small))
  }
})

test_that("an upload slot's PUT URL keeps its host and path, not its query or user part", {
  mask <- function(x) Parley:::mask_credentials(x, session = TRUE)
  ns <- 'xmlns="urn:xmpp:http:upload:0"'
  cases <- data.frame(
    put = c('url="https://up.example/1/a.txt?token=s3cret&amp;n=1"',
            "url='https://up.example/1/a.txt?s3cret'",
            'url="https://u:s3cret@up.example:443/1/a.txt"',
            "x='1' url = 'https://s3cret@up.example/a?s3cret'",
            'url="https://up.example/1/a.txt"'),
    kept = c('url="https://up.example/1/a.txt?[masked]"',
             "url='https://up.example/1/a.txt?[masked]'",
             'url="https://[masked]@up.example:443/1/a.txt"',
             "x='1' url = 'https://[masked]@up.example/a?[masked]'",
             'url="https://up.example/1/a.txt"')
  )
  get <- '<get url="https://up.example/1/a.txt?public=1"/>'
  for (i in seq_len(nrow(cases))) {
    line <- paste0("RECV: <iq type=\"result\"><slot ", ns, "><put ", cases$put[i], "/>", get,
                   "</slot></iq>")
    out <- mask(line)
    expect_false(grepl("s3cret", out, fixed = TRUE), label = cases$put[i])
    expect_identical(out, sub(cases$put[i], cases$kept[i], line, fixed = TRUE))
  }
  # Outside the upload namespace, and in other elements, URLs are left alone.
  plain <- c('SENT: <message><body>https://u:pw@x.example/?q=1</body></message>',
             paste0("RECV: <slot ", ns, "><putter url=\"https://x.example/?q\"/></slot>"))
  expect_identical(mask(plain), plain)
  # Cut off inside the URL: nothing of the secret is left.
  expect_false(grepl("s3cret", mask(paste0("RECV: <slot ", ns, "><put url=\"https://h/f?s3cret")),
                     fixed = TRUE))
})
