// Shared pieces of the in-process fake peers live beside this file.
namespace strovik::test {}
