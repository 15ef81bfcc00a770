"""Adapters and addresses, read in a network namespace the test builds with veth, tap and bridge
devices, checked against what iproute2 reports there."""
import json

import pytest

# sysfs shows the devices of the namespace that mounts it: mount it again inside.
SETUP = """
set -e
mount -t sysfs none /sys
ip link set lo up
ip link add veth0 type veth peer name veth1
ip link set veth0 up && ip link set veth1 up
ip addr add 10.1.2.3/24 brd + dev veth0
ip -6 addr add 2001:db8::5/64 dev veth0 nodad
ip addr add 169.254.5.5/16 dev veth1
ip tuntap add tap0 mode tap && ip link set tap0 up
ip addr add 169.254.255.1/16 dev tap0
ip link add br0 type bridge && ip link set br0 up
ip addr add 192.168.7.7/24 dev br0
ip link set br0 alias "Lab bridge"
ip link add veth2 type veth peer name veth3
ip route add default via 10.1.2.1 dev veth0
exec "$@"
"""

PROBE = """
import json, subprocess, rizazovuraze as r
ip = lambda *a: json.loads(subprocess.run(["ip", "-j", *a], check=True, capture_output=True, text=True).stdout)
print(json.dumps({
    "links": ip("link"), "addrs": ip("addr"), "routes": ip("route"),
    "up": r.get_mac_addresses(), "all": r.get_mac_addresses(True, flush_cache=False),
    "kinds": {k: r.get_ip_addresses(k) for k in range(10)},
    "main": [r.get_main_mac_address(filter=f) for f in (0, 8, 8 | 16, 8 | 16 | 32, 4 | 8 | 16 | 32)],
    "by_name": [r.get_main_mac_address(n) for n in ("VETH0", "10.1.2.0/24", "192.168.0.0/16", "nowhere")],
    "by_mac": r.get_main_mac_address(ip("link", "show", "br0")[0]["address"].upper(), 0, False, True),
    "down_by_name": [r.get_main_mac_address("veth2"), r.get_main_mac_address("veth2", 0, True)],
    "local": [r.get_local_ip_address(x) for x in ("10.1.2.77", "2001:db8::9", "192.168.7.20", "127.0.0.9", "")],
    "flush": r.interfaces_cache_flush(),
}))
"""


@pytest.fixture(scope="module")
def seen(tmp_path_factory):
    from conftest import Interpreter, prepare_basedir
    fresh = Interpreter(prepare_basedir(tmp_path_factory.mktemp("base")))
    return json.loads(fresh.run(PROBE, wrapper=("unshare", "-n", "-m", "sh", "-c", SETUP, "sh")).stdout)


def test_adapter_dicts_agree_with_iproute2(seen):
    links = {link["ifname"]: link for link in seen["links"]}
    addrs = {entry["ifname"]: entry for entry in seen["addrs"]}
    assert [a["name"] for a in seen["all"]] == [l["ifname"] for l in seen["links"] if l["ifname"] != "lo"]
    assert [a["name"] for a in seen["up"]] == [n for n, l in links.items() if n != "lo" and "UP" in l["flags"]]
    for adapter in seen["all"]:
        assert list(adapter) == ["adapter_name", "address", "broadcast", "friendly_name", "gateway", "ifindex", "ip",
                                 "kind", "mtu", "name", "netmask", "speed"]
        link = links[adapter["name"]]
        v4 = [a for a in addrs[adapter["name"]]["addr_info"] if a["family"] == "inet"]
        assert adapter["adapter_name"] == adapter["name"]
        assert (adapter["address"], adapter["ifindex"], adapter["mtu"]) == (link["address"], link["ifindex"],
                                                                           link["mtu"])
        assert adapter["ip"] == (v4[0]["local"] if v4 else "")
        assert adapter["broadcast"] == (v4[0].get("broadcast", "") if v4 else "")
        assert adapter["friendly_name"] == link.get("ifalias", adapter["name"])
        assert adapter["kind"] == 6  # veth, tap and bridge devices have no hardware behind them
    by_name = {a["name"]: a for a in seen["all"]}
    [default] = [r for r in seen["routes"] if r["dst"] == "default"]
    assert by_name[default["dev"]]["gateway"] == default["gateway"]
    assert by_name["br0"]["gateway"] == "" and by_name["veth0"]["netmask"] == "255.255.255.0"
    assert by_name["veth0"]["broadcast"] == "10.1.2.255" and by_name["br0"]["broadcast"] == ""
    assert by_name["br0"]["friendly_name"] == "Lab bridge"


def test_address_kinds(seen):
    kinds = seen["kinds"]
    v4 = sorted(["10.1.2.3", "169.254.5.5", "169.254.255.1", "192.168.7.7"])
    assert sorted(kinds["1"]) == v4
    assert kinds["2"] == ["2001:db8::5"]  # link-local addresses carry a scope and are left out
    assert sorted(kinds["0"]) == sorted(v4 + ["2001:db8::5"])
    assert sorted(kinds["3"]) == ["169.254.255.1", "169.254.5.5"]
    assert sorted(kinds["4"]) == ["10.1.2.3", "192.168.7.7"]
    assert sorted(kinds["5"]) == ["10.1.2.3", "169.254.255.1", "192.168.7.7"]
    assert kinds["6"] == ["169.254.255.1"]
    assert sorted(kinds["7"]) == ["10.1.2.3", "192.168.7.7"]
    assert kinds["8"] == kinds["9"] == []


def test_main_adapter_and_lookups(seen):
    main_default, no_gateway, no_kind, by_index, with_broadcast = (a and a["name"] for a in seen["main"])
    assert main_default == "veth0"  # the one with the default route
    up = seen["up"]
    assert no_gateway == no_kind == min(up, key=lambda a: (-a["speed"], a["ifindex"]))["name"]
    assert by_index == min(up, key=lambda a: a["ifindex"])["name"]
    assert with_broadcast == "veth0"  # the only adapter with a broadcast address
    assert [a and a["name"] for a in seen["by_name"]] == ["veth0", "veth0", "br0", None]
    assert seen["by_mac"]["name"] == "br0"
    assert seen["down_by_name"][0] is None and seen["down_by_name"][1]["name"] == "veth2"


def test_local_address_and_flush(seen):
    assert seen["local"] == ["10.1.2.3", "2001:db8::5", "192.168.7.7", "127.0.0.1", ""]
    assert seen["flush"] is None
