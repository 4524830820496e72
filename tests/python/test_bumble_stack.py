"""The dongle chain runs on the bumble host stack: this proves the pinned
release does what we need of it, end to end over two virtual controllers."""
import asyncio

from bumble.controller import Controller
from bumble.core import AdvertisingData
from bumble.device import Device, Peer
from bumble.gatt import Characteristic, CharacteristicValue, Service
from bumble.hci import Address
from bumble.host import Host
from bumble.link import LocalLink
from bumble.transport.common import AsyncPipeSink

SERVICE_UUID = "0000ffd0-0000-1000-8000-00805f9b34fb"
CMD_UUID = "00000002-0000-1000-8000-00805f9b34fb"
DATA_UUID = "00000003-0000-1000-8000-00805f9b34fb"
PERIPHERAL_ADDRESS = "F0:F1:F2:F3:F4:F5"
CENTRAL_ADDRESS = "F5:F4:F3:F2:F1:F0"
STEP_TIMEOUT = 10.0


def make_device(link, name, address):
    controller = Controller(name, link=link, public_address=address)
    host = Host(controller, AsyncPipeSink(controller))
    return Device(name=name, address=Address(address), host=host)


async def test_central_scans_connects_subscribes_writes_and_is_notified():
    link = LocalLink()
    peripheral = make_device(link, "Peripheral", PERIPHERAL_ADDRESS)
    central = make_device(link, "Central", CENTRAL_ADDRESS)

    received_writes = []

    def on_write(connection, value):
        received_writes.append(bytes(value))
        # Echo every command as a notification, the way a sensor answers.
        asyncio.get_running_loop().create_task(
            peripheral.notify_subscribers(data_char, bytes([0x00]) + bytes(value))
        )

    cmd_char = Characteristic(
        CMD_UUID,
        Characteristic.Properties.WRITE_WITHOUT_RESPONSE,
        Characteristic.WRITEABLE,
        CharacteristicValue(write=on_write),
    )
    data_char = Characteristic(
        DATA_UUID,
        Characteristic.Properties.NOTIFY,
        Characteristic.READABLE,
        b"",
    )
    peripheral.add_service(Service(SERVICE_UUID, [cmd_char, data_char]))
    peripheral.advertising_data = bytes(
        AdvertisingData([(AdvertisingData.COMPLETE_LOCAL_NAME, b"EMG-01")])
    )

    await peripheral.power_on()
    await central.power_on()
    await peripheral.start_advertising(auto_restart=False)

    seen = asyncio.get_running_loop().create_future()

    def on_advertisement(advertisement):
        name = advertisement.data.get(AdvertisingData.COMPLETE_LOCAL_NAME)
        if name == "EMG-01" and not seen.done():
            seen.set_result(advertisement.address)

    central.on("advertisement", on_advertisement)
    await central.start_scanning()
    address = await asyncio.wait_for(seen, STEP_TIMEOUT)
    await central.stop_scanning()
    assert str(address).startswith(PERIPHERAL_ADDRESS)

    connection = await asyncio.wait_for(central.connect(address), STEP_TIMEOUT)
    peer = Peer(connection)
    await asyncio.wait_for(peer.discover_services(), STEP_TIMEOUT)
    services = peer.get_services_by_uuid(SERVICE_UUID)
    assert len(services) == 1
    await asyncio.wait_for(services[0].discover_characteristics(), STEP_TIMEOUT)
    [remote_cmd] = services[0].get_characteristics_by_uuid(CMD_UUID)
    [remote_data] = services[0].get_characteristics_by_uuid(DATA_UUID)

    notified = asyncio.get_running_loop().create_future()
    await asyncio.wait_for(
        remote_data.subscribe(lambda value: notified.done() or notified.set_result(bytes(value))),
        STEP_TIMEOUT,
    )
    await remote_cmd.write_value(bytes([0x2A, 0x01]), with_response=False)

    assert await asyncio.wait_for(notified, STEP_TIMEOUT) == bytes([0x00, 0x2A, 0x01])
    assert received_writes == [bytes([0x2A, 0x01])]

    await connection.disconnect()
