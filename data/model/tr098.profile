# Product profile of the QD4410 DSL/VoIP gateway, TR-098 model (param.xml).
# Regenerate with: python3 tools/modelgen/gen_model.py data/model/tr098.profile \
#   data/conf/param.xml platform/libdev/gen/model_tr098.inc
#
#   model FILE NAME          the BBF full data model the tree comes from
#   service FILE NAME PATH   a service model mounted at PATH (its top object goes below it)
#   hand FILE                the hand-kept model: its device functions and objects win
#   object PATH [N]          an object the product has, with all its parameters (the
#                            objects above it come too); a table path ending in {i}.
#                            may give the number of instances at first start (else 1)
#   drop PATH                a parameter (or object, PATH ending in ".") of a feature
#                            the product does not have: absent from the model
model ../bbf/tr-098-1-8-0-full.xml InternetGatewayDevice:1.14
service ../bbf/tr-104-1-1-0-full.xml VoiceService:1.1 InternetGatewayDevice.Services.
hand tr098_hand.xml

object InternetGatewayDevice.DeviceInfo.
object InternetGatewayDevice.DeviceConfig.
object InternetGatewayDevice.ManagementServer.
object InternetGatewayDevice.Time.
object InternetGatewayDevice.UserInterface.
object InternetGatewayDevice.Layer3Forwarding.Forwarding.{i}. 1
object InternetGatewayDevice.LANConfigSecurity.
object InternetGatewayDevice.IPPingDiagnostics.
object InternetGatewayDevice.TraceRouteDiagnostics.
object InternetGatewayDevice.TraceRouteDiagnostics.RouteHops.{i}. 0
object InternetGatewayDevice.DownloadDiagnostics.
object InternetGatewayDevice.UploadDiagnostics.
object InternetGatewayDevice.UDPEchoConfig.

# LAN side: DHCP server, Ethernet ports, Wi-Fi, the hosts it has seen
object InternetGatewayDevice.LANDevice.{i}.
object InternetGatewayDevice.LANDevice.{i}.LANHostConfigManagement.
object InternetGatewayDevice.LANDevice.{i}.LANHostConfigManagement.IPInterface.{i}. 1
object InternetGatewayDevice.LANDevice.{i}.LANHostConfigManagement.DHCPStaticAddress.{i}. 0
object InternetGatewayDevice.LANDevice.{i}.LANEthernetInterfaceConfig.{i}.
object InternetGatewayDevice.LANDevice.{i}.WLANConfiguration.{i}. 1
object InternetGatewayDevice.LANDevice.{i}.WLANConfiguration.{i}.WPS.
object InternetGatewayDevice.LANDevice.{i}.WLANConfiguration.{i}.PreSharedKey.{i}. 1
object InternetGatewayDevice.LANDevice.{i}.Hosts.
object InternetGatewayDevice.LANDevice.{i}.Hosts.Host.{i}. 0

# WAN side: the DSL line, its ATM link, IP and PPP connections
object InternetGatewayDevice.WANDevice.{i}.
object InternetGatewayDevice.WANDevice.{i}.WANCommonInterfaceConfig.
object InternetGatewayDevice.WANDevice.{i}.WANDSLInterfaceConfig.
object InternetGatewayDevice.WANDevice.{i}.WANConnectionDevice.{i}.
object InternetGatewayDevice.WANDevice.{i}.WANConnectionDevice.{i}.WANDSLLinkConfig.
object InternetGatewayDevice.WANDevice.{i}.WANConnectionDevice.{i}.WANIPConnection.{i}.
object InternetGatewayDevice.WANDevice.{i}.WANConnectionDevice.{i}.WANPPPConnection.{i}. 0

# Voice: one service, one SIP profile with two lines and their codecs
object InternetGatewayDevice.Services.VoiceService.{i}. 1
object InternetGatewayDevice.Services.VoiceService.{i}.Capabilities.
object InternetGatewayDevice.Services.VoiceService.{i}.Capabilities.SIP.
object InternetGatewayDevice.Services.VoiceService.{i}.Capabilities.Codecs.{i}. 4
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}. 1
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.ServiceProviderInfo.
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.SIP.
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.RTP.
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.RTP.RTCP.
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.NumberingPlan.
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.FaxT38.
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}. 2
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.SIP.
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.CallingFeatures.
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.VoiceProcessing.
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.Codec.
object InternetGatewayDevice.Services.VoiceService.{i}.VoiceProfile.{i}.Line.{i}.Codec.List.{i}. 4
object InternetGatewayDevice.Services.VoiceService.{i}.PhyInterface.{i}. 2

# Connection requests over XMPP: one connection with one server at first
# start; the ACS fills them in (ManagementServer.ConnReqXMPPConnection names
# the connection in use)
object InternetGatewayDevice.XMPP.
object InternetGatewayDevice.XMPP.Connection.{i}. 1
object InternetGatewayDevice.XMPP.Connection.{i}.Server.{i}. 1

# ManagementServer settings of features the agent does not have: no Kicked
# RPC, no gateway of other managed devices, no HTTP compression, no
# lightweight notifications, no extra Inform parameters.
drop InternetGatewayDevice.ManagementServer.KickURL
drop InternetGatewayDevice.ManagementServer.DownloadProgressURL
drop InternetGatewayDevice.ManagementServer.ManageableDeviceNumberOfEntries
drop InternetGatewayDevice.ManagementServer.ManageableDeviceNotificationLimit
drop InternetGatewayDevice.ManagementServer.EmbeddedDeviceNumberOfEntries
drop InternetGatewayDevice.ManagementServer.VirtualDeviceNumberOfEntries
drop InternetGatewayDevice.ManagementServer.HTTPCompressionSupported
drop InternetGatewayDevice.ManagementServer.HTTPCompression
drop InternetGatewayDevice.ManagementServer.LightweightNotificationProtocolsSupported
drop InternetGatewayDevice.ManagementServer.LightweightNotificationProtocolsUsed
drop InternetGatewayDevice.ManagementServer.UDPLightweightNotificationHost
drop InternetGatewayDevice.ManagementServer.UDPLightweightNotificationPort
drop InternetGatewayDevice.ManagementServer.InformParameterNumberOfEntries
