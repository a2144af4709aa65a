// Run by the loading tests as a fresh process:
//   LoadChild stop         prints the stop command (the library loads, or the
//                          exception says why not, exit 1)
//   LoadChild v2 CASES     prints the SBUS2 frames of bindings_cases.json's
//                          encode_v2_sequence, from the process's first frame
using System.Text.Json.Nodes;
using Zorvane;

if (args.Length == 1 && args[0] == "stop")
{
    Console.WriteLine(Convert.ToHexStringLower(Port.StopUpload()));
    return 0;
}
if (args.Length == 2 && args[0] == "v2")
{
    var cases = JsonNode.Parse(File.ReadAllText(args[1]))!["encode_v2_sequence"]!.AsArray();
    foreach (var c in cases)
    {
        ushort[] channels = c!["channels"]!.AsArray().Select(v => (ushort)(int)v!).ToArray();
        Console.WriteLine(Convert.ToHexStringLower(Sbus.EncodeV2(channels, (byte)(int)c["start"]!)));
    }
    return 0;
}
Console.Error.WriteLine("usage: LoadChild stop | v2 CASES_JSON");
return 2;
