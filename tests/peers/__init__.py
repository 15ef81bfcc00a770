"""Real servers the tests start on loopback (127.0.0.1, free ports) and stop again."""
