#!/usr/bin/python3
"""A browser for tests, run by xdg-open through $BROWSER: it writes the URL it was given to
$FAKE_BROWSER_LOG, then fetches it (trusting $FAKE_BROWSER_CA) and follows the redirects with
its cookies, as a browser would after the user logged in."""
import http.cookiejar
import os
import ssl
import sys
import urllib.request

url = sys.argv[1]
with open(os.environ["FAKE_BROWSER_LOG"], "a") as log:
    log.write(url + "\n")
context = ssl.create_default_context(cafile=os.environ["FAKE_BROWSER_CA"])
opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context),
                                     urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
with opener.open(url, timeout=20) as reply:
    reply.read()
