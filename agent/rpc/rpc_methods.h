/*
 * rpc_methods: wires the RPC handlers of this directory into the SOAP
 * dispatcher's table. Called once by init_cpe before any session runs.
 */
#ifndef ORVANE_RPC_METHODS_H
#define ORVANE_RPC_METHODS_H

void register_rpc_handlers();

#endif
