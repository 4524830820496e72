"""Host reset and local commands, over bumble virtual controllers."""
import asyncio

import pytest
from bumble import hci
from bumble.core import AdvertisingData
from bumble.host import Host
from bumble.link import LocalLink
from stack_guard import make_device, pristine_stack  # noqa: F401

from sensor.bumble_backend import kestrom

EXT_CREATE = hci.HCI_LE_EXTENDED_CREATE_CONNECTION_COMMAND
EXT_FEATURES = hci.HCI_READ_LOCAL_EXTENDED_FEATURES_COMMAND
EXT_BIT = hci.HCI_SUPPORTED_COMMANDS_MASKS[EXT_CREATE]
STEP_TIMEOUT = 10.0


@pytest.fixture
def patched_host(pristine_stack):
    kestrom._patch_bumble_host_reset()


async def reset_with(vendor_id):
    """A host whose controller claims the extended create connection (which it
    cannot do) and Read Local Extended Features; reset with that vendor's metadata."""
    device = make_device(LocalLink(), "Dongle", "F0:F1:F2:F3:F4:01", (EXT_CREATE, EXT_FEATURES))
    if vendor_id is not None:
        device.host.hci_metadata = {"vendor_id": vendor_id, "product_id": 0x0001}
    await asyncio.wait_for(device.host.reset(), STEP_TIMEOUT)
    return device


@pytest.mark.parametrize(
    "vendor_id, bit_kept",
    [(0x10D7, False), (0x33FA, True), (None, True)],
)
async def test_reset_hides_extended_create_connection_only_from_the_vendor_that_rejects_it(
    patched_host, vendor_id, bit_kept
):
    device = await reset_with(vendor_id)
    host = device.host
    assert host.supports_command(EXT_CREATE) is bit_kept
    assert host.supports_command(hci.HCI_LE_CREATE_CONNECTION_COMMAND)
    # Extended features are answered by the host itself: nothing reaches the controller.
    assert EXT_FEATURES not in device.spy.op_codes
    assert hci.HCI_RESET_COMMAND in device.spy.op_codes

    # Only that one bit changes from the controller's own mask, and again after every later reset.
    reply = await asyncio.wait_for(
        host.send_sync_command(hci.HCI_Read_Local_Supported_Commands_Command()), STEP_TIMEOUT
    )
    claimed = int.from_bytes(reply.supported_commands, "little")
    assert claimed & EXT_BIT
    expected = claimed if bit_kept else claimed & ~EXT_BIT
    assert host.local_supported_commands == expected
    await asyncio.wait_for(host.reset(), STEP_TIMEOUT)
    assert host.local_supported_commands == expected


async def test_reset_leaves_a_mask_without_the_bit_unwritten(patched_host, monkeypatch):
    writes = []
    device = make_device(LocalLink(), "Dongle", "F0:F1:F2:F3:F4:01")
    device.host.hci_metadata = {"vendor_id": 0x10D7}
    orig_setattr = Host.__setattr__

    def spy_setattr(self, name, value):
        if name == "local_supported_commands":
            writes.append(value)
        orig_setattr(self, name, value)

    monkeypatch.setattr(Host, "__setattr__", spy_setattr)
    await asyncio.wait_for(device.host.reset(), STEP_TIMEOUT)
    # The stack's own reset writes the mask once; the adjustment adds no write.
    assert len(writes) == 1 and not writes[0] & EXT_BIT


async def test_a_stack_without_the_command_in_its_table_changes_no_mask(pristine_stack, monkeypatch):
    table = {key: bit for key, bit in hci.HCI_SUPPORTED_COMMANDS_MASKS.items() if key != EXT_CREATE}
    monkeypatch.setattr(hci, "HCI_SUPPORTED_COMMANDS_MASKS", table)
    kestrom._patch_bumble_host_reset()
    monkeypatch.undo()  # the table is back; the step computed its mask without the entry
    device = await reset_with(0x10D7)
    assert device.host.supports_command(EXT_CREATE)


@pytest.mark.parametrize("page", [0, 2])
async def test_extended_features_are_answered_locally_for_every_page(patched_host, page):
    device = make_device(LocalLink(), "Dongle", "F0:F1:F2:F3:F4:01")
    reply = await asyncio.wait_for(
        device.host.send_sync_command(hci.HCI_Read_Local_Extended_Features_Command(page_number=page)),
        STEP_TIMEOUT,
    )
    assert (reply.status, reply.page_number, reply.maximum_page_number) == (hci.HCI_SUCCESS, page, page)
    assert reply.extended_lmp_features == bytes(8)
    assert device.spy.op_codes == []


async def test_other_commands_keep_their_answers_and_errors(patched_host):
    device = make_device(LocalLink(), "Dongle", "F0:F1:F2:F3:F4:01")
    await asyncio.wait_for(device.host.reset(), STEP_TIMEOUT)
    version = await device.host.send_sync_command(hci.HCI_Read_Local_Version_Information_Command())
    assert version.status == hci.HCI_SUCCESS
    # A command the virtual controller does not know fails as it would without us.
    with pytest.raises(hci.HCI_Error):
        await asyncio.wait_for(
            device.host.send_sync_command(hci.HCI_Read_Local_Supported_Codecs_Command()), STEP_TIMEOUT
        )


async def test_a_dongle_of_that_vendor_connects_with_the_legacy_command(patched_host):
    link = LocalLink()
    sensor = make_device(link, "Sensor", "F0:F1:F2:F3:F4:F5")
    sensor.advertising_data = bytes(AdvertisingData([(AdvertisingData.COMPLETE_LOCAL_NAME, b"EMG-01")]))
    dongle = make_device(link, "Dongle", "F5:F4:F3:F2:F1:F0", (EXT_CREATE, EXT_FEATURES))
    dongle.host.hci_metadata = {"vendor_id": 0x10D7}
    await asyncio.wait_for(sensor.power_on(), STEP_TIMEOUT)
    await asyncio.wait_for(dongle.power_on(), STEP_TIMEOUT)
    await sensor.start_advertising(auto_restart=False, advertising_interval_min=20, advertising_interval_max=20)

    connection = await asyncio.wait_for(
        dongle.connect(hci.Address("F0:F1:F2:F3:F4:F5", hci.Address.RANDOM_DEVICE_ADDRESS)), STEP_TIMEOUT
    )
    assert hci.HCI_LE_CREATE_CONNECTION_COMMAND in dongle.spy.op_codes
    assert EXT_CREATE not in dongle.spy.op_codes
    await asyncio.wait_for(connection.disconnect(), STEP_TIMEOUT)
