// Registers two GoogleTest cases with empty bodies, one on a fixture.
TEST(Send, ATextGoesOutOnce) {}
TEST_F(Outbox, ARefusedTextWaits) {}
