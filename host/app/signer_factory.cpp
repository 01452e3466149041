/*
 * Binds the host to the dongle session as its signer, sharing the host log.
 */
#include "signer_factory.h"

#include "dongle_session.h"
#include "log.h"

namespace hexra::host {

std::unique_ptr<Signer> make_signer() { return make_dongle_session(host_log()); }

}  // namespace hexra::host
