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
  # The SASL mechanism list is in the SASL namespace, so it is masked too;
  # everything else is untouched.
  out <- mask(lines)
  expect_identical(out[-4], lines[-4])
  expect_match(out[4], "<mechanisms xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><mechanism>[masked]</mechanism>",
               fixed = TRUE)
})

test_that("markup that cannot be parsed is masked to the end of the line", {
  out <- mask(c("SENT: <auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism=PLAIN>AHVz</auth>",
                "RECV: <x a=\"1\"><body>fine</body></x> trailing < stuff AHVzZXI",
                "SENT: <auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><!-- AHVz"))
  expect_identical(out[1], "SENT: [masked]")
  expect_identical(out[2], "RECV: <x a=\"1\"><body>fine</body></x> trailing [masked]")
  expect_false(grepl("AHVz", out[3], fixed = TRUE))
})
