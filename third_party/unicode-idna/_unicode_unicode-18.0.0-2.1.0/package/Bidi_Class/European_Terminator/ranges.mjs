import decodeRanges from '../../decode-ranges.mjs';

export default decodeRanges('gjCh7DJBwTcAh4BheAuGBGAj0AkGApEAwmaAwhTEhqgvhdAjjA4IYjB1YkAIBiXCjZBCBx_1D4MMdA');
