"""Uptime, boot and reboot state, CPU and system summaries, SMBIOS and battery functions."""
import json
import os
import re
import subprocess
import time

import psutil
import pytest

import smbios_fixture


def test_boot_time_and_reboot_boundaries(r):
    boot = r.bootup_time_utc()
    assert abs(boot / 1000 - psutil.boot_time()) < 5
    # the whole seconds since boot, give or take the second that ticks between the two reads
    assert abs(r.uptime() - (time.time() - boot / 1000)) <= 2
    assert r.uptime(1, "ignored") >= 0 and r.bootup_time_utc(None) == boot
    for delta, rebooted in [(0, False), (-5000, False), (5000, False), (-5001, True), (5001, True)]:
        assert r.has_rebooted(boot + delta) is rebooted, delta
    assert r.has_rebooted(-2**63) and r.has_rebooted(2**63 - 1)  # far from the boot time either way
    with pytest.raises(TypeError, match=r"has_rebooted\(last_bootup_time:int\)->bool\(\)"):
        r.has_rebooted()


def test_pending_reboot_and_battery(r, fresh):
    assert r.is_waiting_for_reboot() == ([] if not os.path.exists("/var/run/reboot-required")
                                         else ["/var/run/reboot-required"])
    # a pending reboot, announced in a mount namespace of its own so the machine is not touched
    pending = fresh.run("import rizazovuraze as r; print(r.is_waiting_for_reboot())", wrapper=(
        "unshare", "-m", "sh", "-c", "mount -t tmpfs none /run && touch /run/reboot-required && exec \"$@\"", "sh"))
    assert pending.stdout.strip() == "['/var/run/reboot-required']"
    assert r.get_battery_infos() == {} and r.get_battery_infos(3) == {} and r.get_battery_infos(idx=-7) == {}


def test_summary_keys_in_order_agree_with_psutil(r):
    summary = r.system_infos_summary()
    assert list(summary) == ["host", "user", "os", "os_version_short", "cpu", "cpu_cache_size", "cpu_sockets",
                             "cpu_logical_cores", "bios", "bios_uuid", "bios_serial_nr", "cpufeatures", "processcpu",
                             "processmem", "system_memory", "freemem", "disk"]
    assert summary["cpu_logical_cores"] == psutil.cpu_count()
    assert summary["system_memory"]["total"] == psutil.virtual_memory().total
    assert summary["host"] == os.uname().nodename
    assert summary["cpu"] == r.cpu_infos_text()
    assert summary["cpu"].startswith(f"{psutil.cpu_count()} x ")
    assert summary["cpufeatures"] == summary["cpufeatures"].lower() and "sse2" in summary["cpufeatures"].split()
    mounted = {p.mountpoint for p in psutil.disk_partitions() if p.device.startswith("/dev/")}
    listed = {entry.split(" ")[0] for entry in summary["disk"].split(", ") if entry}
    assert listed <= mounted


def test_without_firmware_tables(r):
    if os.path.exists("/sys/firmware/dmi/tables/DMI"):
        pytest.skip("this machine has SMBIOS tables")
    with pytest.raises(Exception, match=r"^BIOS info unavailable\. Perhaps needs have admin rights or no BIOS$"):
        r.get_dmi_infos()
    bios = r.get_bios_infos()
    assert list(bios) == ["uuid", "manufacturer", "productname", "serial", "bios_date", "bios_release",
                          "bios_version", "bios_vendor", "board_manufacturer", "board_productname",
                          "board_serialnr", "board_assettag"]
    assert set(bios.values()) == {""}


def dmidecode_records(dump):
    """dmidecode's reading of the dump: a list of (type, {field: value}) in table order."""
    text = subprocess.run(["dmidecode", "--from-dump", str(dump)], check=True, capture_output=True,
                          text=True).stdout
    records = []
    for block in text.split("\n\n"):
        header = re.search(r"DMI type (\d+),", block)
        if not header:
            continue
        fields = dict(re.findall(r"^\t([^\t:][^:]*): (.*)$", block, re.M))
        records.append((int(header.group(1)), fields))
    return records


@pytest.fixture(scope="module")
def firmware(tmp_path_factory, fresh_base):
    """get_dmi_infos and get_bios_infos of a fresh interpreter that sees the fixture tables where
    the kernel puts them, in a mount namespace of its own."""
    folder = smbios_fixture.write(tmp_path_factory.mktemp("smbios"))
    mount = ("mount -t tmpfs none /sys/firmware && mkdir /sys/firmware/dmi && "
             f"cp -r {folder / 'tables'} /sys/firmware/dmi/ && exec \"$@\"")
    result = fresh_base.run("""
        import json, rizazovuraze as r
        print(json.dumps([r.get_dmi_infos(), r.get_bios_infos()]))
    """, wrapper=("unshare", "-m", "sh", "-c", mount, "sh"))
    dmi, bios = json.loads(result.stdout)
    return dmi, bios, dmidecode_records(folder / "dump.bin")


@pytest.fixture(scope="module")
def fresh_base(tmp_path_factory):
    from conftest import Interpreter, prepare_basedir
    return Interpreter(prepare_basedir(tmp_path_factory.mktemp("base")))


def first(records, kind):
    return next(fields for t, fields in records if t == kind)


def test_dmi_document_agrees_with_dmidecode(firmware):
    dmi, _, records = firmware
    assert list(dmi) == ["Bios", "System", "Security", "Board", "Chassis", "Processor", "Memory", "Connector",
                         "Slot", "PointingDevice", "Battery", "Oem"]
    bios = first(records, 0)
    assert dmi["Bios"] == {"VendorName": bios["Vendor"], "Version": bios["Version"], "BuildDate": bios["Release Date"],
                           "RomSize": bios["ROM Size"], "Release": bios["BIOS Revision"],
                           "Firmware": bios["Firmware Revision"], "Characteristics": 0x0BF988}
    system = first(records, 1)
    assert dmi["System"] == {"Manufacturer": system["Manufacturer"], "ProductName": system["Product Name"],
                             "Version": system["Version"], "Serial": system["Serial Number"],
                             "Uuid": system["UUID"], "Sku": system["SKU Number"], "Family": system["Family"],
                             "WakupType": 6}
    assert dmi["Security"] == {"FrontPanelReset": 3, "AdministratorPassword": 2, "KeyboardPassword": 0,
                               "PoweronPassword": 1}
    board = first(records, 2)
    assert [dmi["Board"][0][k] for k in ("Manufacturer", "Product", "Version", "Serial", "AssetTag", "Location")] == \
        [board[k] for k in ("Manufacturer", "Product Name", "Version", "Serial Number", "Asset Tag",
                            "Location In Chassis")]
    chassis = dmi["Chassis"][0]
    assert chassis["Lock"] is True and chassis["ChassisType"] == 3 and chassis["OEM"] == 0x1234
    assert (chassis["Height"], chassis["PowerCords"]) == (2, 1)
    assert chassis["Serial"] == first(records, 3)["Serial Number"]


def test_processor_links_its_caches_by_handle(firmware):
    dmi, _, records = firmware
    cpu, expected = dmi["Processor"][0], first(records, 4)
    assert cpu["ID"] == expected["ID"] and cpu["Voltage"] == expected["Voltage"]
    assert cpu["Family"] == 0xC6 and cpu["Populated"] is True and cpu["Status"] == 1
    assert [cpu[k] for k in ("MaxSpeed", "BootSpeed", "ExtClock")] == [4800, 3600, 100]
    assert [str(cpu[k]) for k in ("CoreCount", "CoreEnabled", "ThreadCount")] == \
        [expected[k] for k in ("Core Count", "Core Enabled", "Thread Count")]
    assert cpu["Flags"] == 0xBFEBFBFF
    caches = [fields for t, fields in records if t == 7]
    for key, cache in zip(("L1Cache", "L2Cache", "L3Cache"), caches):
        assert cpu[key]["SocketDesignation"] == cache["Socket Designation"]
        assert cpu[key]["Size"] == cache["Installed Size"] and cpu[key]["MaxSize"] == cache["Maximum Size"]
        assert cpu[key]["Enabled"] is True and cpu[key]["Socketed"] is False
    assert list(cpu["L1Cache"])[-3:] == ["Ecc", "CacheType", "Associativity"]
    assert "SuportedSram" in cpu["L1Cache"]


def test_memory_devices_sit_under_their_array(firmware):
    dmi, _, records = firmware
    [array] = dmi["Memory"]
    assert array["MaxCapacity"] == first(records, 16)["Maximum Capacity"] and array["DeviceCount"] == 2
    devices = [fields for t, fields in records if t == 17]
    assert [d["Size"] for d in array["Device"]] == [d["Size"] for d in devices]
    assert [d["Locator"] for d in array["Device"]] == [d["Locator"] for d in devices]
    assert array["Device"][0]["MtPerSec"] == 3200 and array["Device"][0]["Rank"] == 2


def test_other_tables(firmware):
    dmi, _, records = firmware
    battery = first(records, 22)
    assert dmi["Battery"] == [{"Location": battery["Location"], "Manufacturer": battery["Manufacturer"],
                               "Serial": battery["Serial Number"], "Name": battery["Name"],
                               "Version": battery["SBDS Version"], "Capacity": battery["Design Capacity"],
                               "Voltage": battery["Design Voltage"], "Chemistry": battery["Chemistry"],
                               "ManufactureDate": battery["Manufacture Date"]}]
    assert dmi["Oem"] == [first(records, 11)["String 1"], first(records, 11)["String 2"]]
    assert dmi["PointingDevice"] == {"DeviceType": 7, "InterfaceType": 4, "Buttons": 2}
    assert dmi["Connector"] == [{"InternalName": "J1", "InternalType": 0, "ExternalName": "USB1",
                                 "ExternalType": 0x12, "PortType": 0x10}]
    assert dmi["Slot"] == [{"Designation": "PCIE1", "SlotType": 0xA6, "Width": 0x0D}]


def test_bios_basics_from_tables(firmware):
    dmi, bios, _ = firmware
    assert bios == {"uuid": dmi["System"]["Uuid"], "manufacturer": "Acme Computers", "productname": "Model 7",
                    "serial": "SN-123", "bios_date": "03/04/2024", "bios_release": "4.6", "bios_version": "2.17.1",
                    "bios_vendor": "Acme Firmware Ltd.", "board_manufacturer": "Acme Boards",
                    "board_productname": "MB-1", "board_serialnr": "BSN-77", "board_assettag": "Tag-B"}
