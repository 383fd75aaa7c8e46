#pragma once
// The protocol texts in one include: identities and encodings, the clock, request signing,
// attestations and their records, safety numbers, the signed operation texts and the labels.

#include "zolt_proto/attestation.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/ed25519.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/error.hpp"
#include "zolt_proto/identity.hpp"
#include "zolt_proto/labels.hpp"
#include "zolt_proto/records.hpp"
#include "zolt_proto/safety.hpp"
#include "zolt_proto/signing.hpp"
#include "zolt_proto/texts.hpp"
