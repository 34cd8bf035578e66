# Product profile of the QD4410 DSL/VoIP gateway, TR-181 model (param_tr181.xml).
# Regenerate with: python3 tools/modelgen/gen_model.py data/model/tr181.profile \
#   data/conf/param_tr181.xml platform/libdev/gen/model_tr181.inc
# Line forms as in tr098.profile. Device:2.17 carries no VoiceService of its own
# (TR-104 issue 2 is a separate service model); the TR-098 model has it.
model ../bbf/tr-181-2-17-0-cwmp-full.xml Device:2.17
hand tr181_hand.xml

object Device.DeviceInfo.
object Device.ManagementServer.
object Device.Time.
object Device.UserInterface.

# Interfaces: the DSL line and channel, Ethernet ports, Wi-Fi, PPP, IP
object Device.DSL.Line.{i}. 1
object Device.DSL.Channel.{i}. 1
object Device.Ethernet.Interface.{i}. 4
object Device.WiFi.Radio.{i}. 1
object Device.WiFi.SSID.{i}. 1
object Device.WiFi.AccessPoint.{i}. 1
object Device.WiFi.AccessPoint.{i}.Security.
object Device.WiFi.AccessPoint.{i}.WPS.
object Device.PPP.Interface.{i}. 0
object Device.PPP.Interface.{i}.PPPoE.
object Device.PPP.Interface.{i}.IPCP.
object Device.IP.
object Device.IP.Interface.{i}.
object Device.IP.Interface.{i}.IPv4Address.{i}.
object Device.IP.Diagnostics.
object Device.IP.Diagnostics.IPPing.
object Device.IP.Diagnostics.TraceRoute.
object Device.IP.Diagnostics.TraceRoute.RouteHops.{i}. 0
object Device.DNS.Diagnostics.NSLookupDiagnostics.
object Device.DNS.Diagnostics.NSLookupDiagnostics.Result.{i}. 0
object Device.IP.Diagnostics.DownloadDiagnostics.
object Device.IP.Diagnostics.UploadDiagnostics.
object Device.IP.Diagnostics.UDPEchoConfig.

# Routing, DHCP server, hosts
object Device.Routing.Router.{i}. 1
object Device.Routing.Router.{i}.IPv4Forwarding.{i}. 1
object Device.DHCPv4.Server.
object Device.DHCPv4.Server.Pool.{i}. 1
object Device.DHCPv4.Server.Pool.{i}.StaticAddress.{i}. 0
object Device.Hosts.
object Device.Hosts.Host.{i}. 0

# Connection requests over XMPP: one connection with one server at first
# start; the ACS fills them in (ManagementServer.ConnReqXMPPConnection names
# the connection in use)
object Device.XMPP.
object Device.XMPP.Connection.{i}. 1
object Device.XMPP.Connection.{i}.Server.{i}. 1

# ManagementServer settings of features the agent does not have: no Kicked
# RPC, no gateway of other managed devices, no HTTP compression, no
# lightweight notifications, no extra Inform parameters, no scheduled or delayed reboot, HTTP connection requests always on.
drop Device.ManagementServer.KickURL
drop Device.ManagementServer.DownloadProgressURL
drop Device.ManagementServer.ManageableDeviceNumberOfEntries
drop Device.ManagementServer.ManageableDeviceNotificationLimit
drop Device.ManagementServer.EmbeddedDeviceNumberOfEntries
drop Device.ManagementServer.VirtualDeviceNumberOfEntries
drop Device.ManagementServer.HTTPCompressionSupported
drop Device.ManagementServer.HTTPCompression
drop Device.ManagementServer.LightweightNotificationProtocolsSupported
drop Device.ManagementServer.LightweightNotificationProtocolsUsed
drop Device.ManagementServer.UDPLightweightNotificationHost
drop Device.ManagementServer.UDPLightweightNotificationPort
drop Device.ManagementServer.InformParameterNumberOfEntries
drop Device.ManagementServer.ScheduleReboot
drop Device.ManagementServer.DelayReboot
drop Device.ManagementServer.HTTPConnectionRequestEnable
drop Device.ManagementServer.LightweightNotificationTriggerInterval
drop Device.ManagementServer.LightweightNotificationTriggerTime

# Ethernet counters Linux does not keep apart (unicast, broadcast, multicast
# sent, unknown protocols): absent rather than a stored number.
drop Device.Ethernet.Interface.{i}.Stats.UnicastPacketsSent
drop Device.Ethernet.Interface.{i}.Stats.UnicastPacketsReceived
drop Device.Ethernet.Interface.{i}.Stats.MulticastPacketsSent
drop Device.Ethernet.Interface.{i}.Stats.BroadcastPacketsSent
drop Device.Ethernet.Interface.{i}.Stats.BroadcastPacketsReceived
drop Device.Ethernet.Interface.{i}.Stats.UnknownProtoPacketsReceived
